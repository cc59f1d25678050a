// The level-6 (TCP) socket options and the connection information record
// TCP_INFO returns. Other levels go to the family's own options.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_timer.h>
#include <veska/tcp_socket.h>
#include <veska/uaccess.h>

#include "tcp_calls_internal.h"


namespace {

constexpr u32 USEC_PER_TICK = 10000, MSEC_PER_TICK = 10;
// Defer-accept: the first SYN-ACK timeout is 1 s, doubling up to 120 s.
constexpr int DEFER_TIMEOUT_INIT = 1, DEFER_TIMEOUT_MAX = 120;

u8 defer_seconds_to_count(int seconds) {
  if (seconds <= 0) return 0;
  int count = 1, timeout = DEFER_TIMEOUT_INIT, period = timeout;
  while (seconds > period && count < 255) {
    count++;
    timeout <<= 1;
    if (timeout > DEFER_TIMEOUT_MAX) timeout = DEFER_TIMEOUT_MAX;
    period += timeout;
  }
  return (u8)count;
}

int defer_count_to_seconds(u8 count) {
  if (!count) return 0;
  int timeout = DEFER_TIMEOUT_INIT, period = timeout;
  while (--count) {
    timeout <<= 1;
    if (timeout > DEFER_TIMEOUT_MAX) timeout = DEFER_TIMEOUT_MAX;
    period += timeout;
  }
  return period;
}

u32 ms_to_ticks(u32 ms) { return (ms + MSEC_PER_TICK - 1) / MSEC_PER_TICK; }

void tcp_push_now(sock *sk) {
  if (sk->sk_send_head) tcp_push_queued(sk, tcp_effective_mss(sk), tcp_sk(sk)->nonagle);
}

// Options a restored connection had negotiated: (code, value) records.
int tcp_repair_options(tcp_sock *tp, u32 optval, unsigned int optlen) {
  while (optlen >= sizeof(tcp_repair_opt)) {
    tcp_repair_opt opt;
    if (copy_from_user(&opt, optval, sizeof opt)) return -EFAULT;
    optval += sizeof opt;
    optlen -= sizeof opt;
    switch (opt.opt_code) {
      case TCPOPT_REPAIR_MSS:
        tp->rx_opt.mss_clamp = (u16)opt.opt_val;
        break;
      case TCPOPT_REPAIR_WINDOW: {
        u16 snd = opt.opt_val & 0xFFFF, rcv = (u16)(opt.opt_val >> 16);
        if (snd > 14 || rcv > 14) return -EFBIG;
        tp->rx_opt.snd_wscale = snd & 0xf;
        tp->rx_opt.rcv_wscale = rcv & 0xf;
        tp->rx_opt.wscale_ok = 1;
        break;
      }
      case TCPOPT_REPAIR_SACK_PERM:
        if (opt.opt_val) return -EINVAL;
        tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
        if (sysctl_tcp_fack) tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
        break;
      case TCPOPT_REPAIR_TIMESTAMP:
        if (opt.opt_val) return -EINVAL;
        tp->rx_opt.tstamp_ok = 1;
        break;
      default:
        break;
    }
  }
  return 0;
}

int tcp_setsockopt_locked(sock *sk, int optname, int val, u32 optval, unsigned int optlen) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  switch (optname) {
    case TCP_MAXSEG:
      if (val < (int)TCP_MIN_MSS || val > TCP_MAX_USER_MSS) return -EINVAL;
      tp->rx_opt.user_mss = (u16)val;
      return 0;
    case TCP_NODELAY:
      if (val) {
        tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
        tcp_push_now(sk);
      } else {
        tp->nonagle &= ~TCP_NAGLE_OFF;
      }
      return 0;
    case TCP_THIN_LINEAR_TIMEOUTS:
      if (val < 0 || val > 1) return -EINVAL;
      tp->thin_lto = val;
      return 0;
    case TCP_THIN_DUPACK:
      if (val < 0 || val > 1) return -EINVAL;
      tp->thin_dupack = val;
      if (tp->thin_dupack) tp->do_early_retrans = 0;
      return 0;
    case TCP_REPAIR:
      if (!sk_net_capable(sk, CAP_NET_ADMIN) || !((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE)))
        return -EPERM;
      if (val == 1) {
        tp->repair = 1;
        sk->sk_reuse = SK_FORCE_REUSE;
        tp->repair_queue = TCP_NO_QUEUE;
      } else if (val == 0) {
        tp->repair = 0;
        sk->sk_reuse = SK_NO_REUSE;
        tcp_repair_window_probe(sk);
      } else {
        return -EINVAL;
      }
      return 0;
    case TCP_REPAIR_QUEUE:
      if (!tp->repair) return -EPERM;
      // A negative queue would wrap into the byte: refused like a large one.
      if ((unsigned)val > TCP_SEND_QUEUE) return -EINVAL;
      tp->repair_queue = (u8)val;
      return 0;
    case TCP_QUEUE_SEQ:
      if (sk->sk_state != TCP_CLOSE) return -EPERM;
      if (tp->repair_queue == TCP_SEND_QUEUE)
        tp->write_seq = (u32)val;
      else if (tp->repair_queue == TCP_RECV_QUEUE)
        tp->rcv_nxt = (u32)val;
      else
        return -EINVAL;
      return 0;
    case TCP_REPAIR_OPTIONS:
      if (!tp->repair) return -EINVAL;
      if (sk->sk_state != TCP_ESTABLISHED) return -EPERM;
      return tcp_repair_options(tp, optval, optlen);
    case TCP_CORK:
      if (val) {
        tp->nonagle |= TCP_NAGLE_CORK;
      } else {
        tp->nonagle &= ~TCP_NAGLE_CORK;
        if (tp->nonagle & TCP_NAGLE_OFF) tp->nonagle |= TCP_NAGLE_PUSH;
        tcp_push_now(sk);
      }
      return 0;
    case TCP_KEEPIDLE:
      if (val < 1 || val > TCP_MAX_KEEPIDLE) return -EINVAL;
      tp->keepalive_time = (u32)val * HZ;
      if (sock_flag(sk, SOCK_KEEPOPEN) && !((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
        u32 elapsed = tcp_keepalive_elapsed(tp);
        elapsed = tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0;
        inet_csk_reset_keepalive_timer(sk, elapsed);
      }
      return 0;
    case TCP_KEEPINTVL:
      if (val < 1 || val > TCP_MAX_KEEPINTVL) return -EINVAL;
      tp->keepalive_intvl = (u32)val * HZ;
      return 0;
    case TCP_KEEPCNT:
      if (val < 1 || val > TCP_MAX_KEEPCNT) return -EINVAL;
      tp->keepalive_probes = (u8)val;
      return 0;
    case TCP_SYNCNT:
      if (val < 1 || val > TCP_MAX_SYNCNT) return -EINVAL;
      icsk->icsk_syn_retries = (u8)val;
      return 0;
    case TCP_SAVE_SYN:
      if (val < 0 || val > 1) return -EINVAL;
      tp->save_syn = val;
      return 0;
    case TCP_LINGER2:
      if (val < 0)
        tp->linger2 = -1;
      else if (val > sysctl_tcp_fin_timeout / HZ)
        tp->linger2 = 0;
      else
        tp->linger2 = val * HZ;
      return 0;
    case TCP_DEFER_ACCEPT:
      icsk->icsk_accept_queue.rskq_defer_accept = defer_seconds_to_count(val);
      return 0;
    case TCP_WINDOW_CLAMP:
      if (!val) {
        if (sk->sk_state != TCP_CLOSE) return -EINVAL;
        tp->window_clamp = 0;
      } else {
        tp->window_clamp = (u32)val < TCP_MIN_WINDOW_CLAMP ? TCP_MIN_WINDOW_CLAMP : (u32)val;
      }
      return 0;
    case TCP_QUICKACK:
      if (!val) {
        icsk->icsk_ack.pingpong = 1;
      } else {
        icsk->icsk_ack.pingpong = 0;
        if (((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) && inet_csk_ack_scheduled(sk)) {
          icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
          tcp_ack_after_read(sk, 1);
          if (!(val & 1)) icsk->icsk_ack.pingpong = 1;
        }
      }
      return 0;
    case TCP_USER_TIMEOUT:
      if (val < 0) return -EINVAL;
      icsk->icsk_user_timeout = ms_to_ticks((u32)val);
      return 0;
    case TCP_FASTOPEN:
      if (val < 0 || !((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) return -EINVAL;
      tcp_fastopen_key_init_once(true);
      {
        int max = init_net.core.sysctl_somaxconn;
        icsk->icsk_accept_queue.fastopenq.max_qlen = val < max ? val : max;
      }
      return 0;
    case TCP_TIMESTAMP:
      if (!tp->repair) return -EPERM;
      tp->tsoffset = (u32)val - tcp_time_stamp();
      return 0;
    case TCP_NOTSENT_LOWAT:
      tp->notsent_lowat = (u32)val;
      sk->sk_write_space(sk);
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

// TCP_CONGESTION: up to 15 bytes of a name, selected with the socket owned.
int tcp_set_congestion_option(sock *sk, u32 optval, unsigned int optlen) {
  if (optlen < 1) return -EINVAL;
  char name[TCP_CA_NAME_MAX];
  unsigned n = optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1;
  if (copy_from_user(name, optval, n)) return -EFAULT;
  name[n] = 0;
  lock_sock(sk);
  int err = tcp_ca_set_for_socket(sk, name);
  release_sock(sk);
  return err;
}

int tcp_get_congestion_name(sock *sk, u32 optval, u32 optlen, int len) {
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  u32 n = (unsigned)len < (u32)TCP_CA_NAME_MAX ? (u32)len : (u32)TCP_CA_NAME_MAX;
  if (copy_to_user(optlen, &n, sizeof n)) return -EFAULT;
  char name[TCP_CA_NAME_MAX] = {};
  if (ca) memcpy(name, ca->name, sizeof name);
  return copy_to_user(optval, name, n) ? -EFAULT : 0;
}

// TCP_CC_INFO: the algorithm's own record, empty without one.
int tcp_get_congestion_info(sock *sk, u32 optval, u32 optlen, int len) {
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  u8 info[64] = {};
  size_t size = 0;
  int attr;
  if (ca && ca->get_info) size = ca->get_info(sk, ~0u, &attr, info);
  if (size > sizeof info) size = sizeof info;
  u32 n = (unsigned)len < (u32)size ? (u32)len : (u32)size;
  if (copy_to_user(optlen, &n, sizeof n)) return -EFAULT;
  return copy_to_user(optval, info, n) ? -EFAULT : 0;
}

int put_int_option(u32 optval, u32 optlen, int len, int val) {
  if (copy_to_user(optlen, &len, sizeof len)) return -EFAULT;
  if (copy_to_user(optval, &val, (u32)len)) return -EFAULT;
  return 0;
}

}  // namespace

int tcp_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned int optlen) {
  if (level != SOL_TCP) return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
  if (optname == TCP_CONGESTION) return tcp_set_congestion_option(sk, optval, optlen);
  if (optlen < sizeof(int)) return -EINVAL;
  int val;
  if (copy_from_user(&val, optval, sizeof val)) return -EFAULT;
  lock_sock(sk);
  int err = tcp_setsockopt_locked(sk, optname, val, optval, optlen);
  release_sock(sk);
  return err;
}

void tcp_get_info(sock *sk, tcp_conn_info *info) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  memset(info, 0, sizeof *info);
  if (sk->sk_type != SOCK_STREAM) return;

  info->tcpi_state = __atomic_load_n(&sk->sk_state, __ATOMIC_ACQUIRE);
  info->tcpi_ca_state = icsk->icsk_ca_state;
  info->tcpi_retransmits = icsk->icsk_retransmits;
  info->tcpi_probes = icsk->icsk_probes_out;
  info->tcpi_backoff = icsk->icsk_backoff;
  if (tp->rx_opt.tstamp_ok) info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
  if (tp->rx_opt.sack_ok) info->tcpi_options |= TCPI_OPT_SACK;
  if (tp->rx_opt.wscale_ok) {
    info->tcpi_options |= TCPI_OPT_WSCALE;
    info->tcpi_wscale = (u8)(tp->rx_opt.snd_wscale << 4 | tp->rx_opt.rcv_wscale);
  }
  if (tp->ecn_flags & TCP_ECN_OK) info->tcpi_options |= TCPI_OPT_ECN;
  if (tp->ecn_flags & TCP_ECN_SEEN) info->tcpi_options |= TCPI_OPT_ECN_SEEN;
  if (tp->syn_data_acked) info->tcpi_options |= TCPI_OPT_SYN_DATA;

  info->tcpi_rto = icsk->icsk_rto * USEC_PER_TICK;
  info->tcpi_ato = icsk->icsk_ack.ato * USEC_PER_TICK;
  info->tcpi_snd_mss = tp->mss_cache;
  info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;
  if (sk->sk_state == TCP_LISTEN) {
    info->tcpi_unacked = sk->sk_ack_backlog;
    info->tcpi_sacked = sk->sk_max_ack_backlog;
  } else {
    info->tcpi_unacked = tp->packets_out;
    info->tcpi_sacked = tp->sacked_out;
  }
  info->tcpi_lost = tp->lost_out;
  info->tcpi_retrans = tp->retrans_out;
  info->tcpi_fackets = tp->fackets_out;

  u32 now = tcp_time_stamp();
  info->tcpi_last_data_sent = (now - tp->lsndtime) * MSEC_PER_TICK;
  info->tcpi_last_data_recv = (now - icsk->icsk_ack.lrcvtime) * MSEC_PER_TICK;
  info->tcpi_last_ack_recv = (now - tp->rcv_tstamp) * MSEC_PER_TICK;

  info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
  info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
  info->tcpi_rtt = tp->srtt_us >> 3;
  info->tcpi_rttvar = tp->mdev_us >> 2;
  info->tcpi_snd_ssthresh = tp->snd_ssthresh;
  info->tcpi_snd_cwnd = tp->snd_cwnd;
  info->tcpi_advmss = tp->advmss;
  info->tcpi_reordering = tp->reordering;
  info->tcpi_rcv_rtt = tp->rcv_rtt_est.rtt * USEC_PER_TICK >> 3;
  info->tcpi_rcv_space = tp->rcvq_space.space;
  info->tcpi_total_retrans = tp->total_retrans;

  u32 rate = __atomic_load_n(&sk->sk_pacing_rate, __ATOMIC_RELAXED);
  info->tcpi_pacing_rate = rate != ~0u ? rate : ~0ull;
  rate = __atomic_load_n(&sk->sk_max_pacing_rate, __ATOMIC_RELAXED);
  info->tcpi_max_pacing_rate = rate != ~0u ? rate : ~0ull;
  {
    bh_guard g;  // the 64-bit counters change in softirq context
    info->tcpi_bytes_acked = tp->bytes_acked;
    info->tcpi_bytes_received = tp->bytes_received;
  }
  info->tcpi_segs_out = tp->segs_out;
  info->tcpi_segs_in = tp->segs_in;
}

int tcp_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (level != SOL_TCP) return icsk->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);

  int len;
  if (copy_from_user(&len, optlen, sizeof len)) return -EFAULT;
  int ilen = (unsigned)len < sizeof(int) ? len : (int)sizeof(int);
  int val;
  switch (optname) {
    case TCP_MAXSEG:
      val = (int)tp->mss_cache;
      if (!val && ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) val = tp->rx_opt.user_mss;
      if (tp->repair) val = tp->rx_opt.mss_clamp;
      break;
    case TCP_NODELAY: val = !!(tp->nonagle & TCP_NAGLE_OFF); break;
    case TCP_CORK: val = !!(tp->nonagle & TCP_NAGLE_CORK); break;
    case TCP_KEEPIDLE: val = (int)(tcp_keepalive_idle(tp) / HZ); break;
    case TCP_KEEPINTVL: val = (int)(tcp_keepalive_interval(tp) / HZ); break;
    case TCP_KEEPCNT: val = (int)tcp_keepalive_probe_limit(tp); break;
    case TCP_SYNCNT: val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries; break;
    case TCP_LINGER2:
      val = tp->linger2;
      if (val >= 0) val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
      break;
    case TCP_DEFER_ACCEPT: val = defer_count_to_seconds(icsk->icsk_accept_queue.rskq_defer_accept); break;
    case TCP_WINDOW_CLAMP: val = (int)tp->window_clamp; break;
    case TCP_INFO: {
      tcp_conn_info info;
      tcp_get_info(sk, &info);
      u32 n = (unsigned)len < sizeof info ? (u32)len : (u32)sizeof info;
      if (copy_to_user(optlen, &n, sizeof n)) return -EFAULT;
      if (copy_to_user(optval, &info, n)) return -EFAULT;
      return 0;
    }
    case TCP_CC_INFO: return tcp_get_congestion_info(sk, optval, optlen, len);
    case TCP_QUICKACK: val = !icsk->icsk_ack.pingpong; break;
    case TCP_CONGESTION: return tcp_get_congestion_name(sk, optval, optlen, len);
    case TCP_THIN_LINEAR_TIMEOUTS: val = tp->thin_lto; break;
    case TCP_THIN_DUPACK: val = tp->thin_dupack; break;
    case TCP_REPAIR: val = tp->repair; break;
    case TCP_REPAIR_QUEUE:
      if (!tp->repair) return -EINVAL;
      val = tp->repair_queue;
      break;
    case TCP_QUEUE_SEQ:
      if (tp->repair_queue == TCP_SEND_QUEUE)
        val = (int)tp->write_seq;
      else if (tp->repair_queue == TCP_RECV_QUEUE)
        val = (int)tp->rcv_nxt;
      else
        return -EINVAL;
      break;
    case TCP_USER_TIMEOUT: val = (int)(icsk->icsk_user_timeout * MSEC_PER_TICK); break;
    case TCP_FASTOPEN: val = icsk->icsk_accept_queue.fastopenq.max_qlen; break;
    case TCP_TIMESTAMP: val = (int)(tcp_time_stamp() + tp->tsoffset); break;
    case TCP_NOTSENT_LOWAT: val = (int)tp->notsent_lowat; break;
    case TCP_SAVE_SYN: val = tp->save_syn; break;
    case TCP_SAVED_SYN: {
      lock_sock(sk);
      if (!tp->saved_syn) {
        release_sock(sk);
        len = 0;
        return copy_to_user(optlen, &len, sizeof len) ? -EFAULT : 0;
      }
      u32 saved = tp->saved_syn[0];
      if ((u32)len < saved || len < 0) {
        int err = copy_to_user(optlen, &saved, sizeof saved) ? -EFAULT : -EINVAL;
        release_sock(sk);
        return err;
      }
      int err = 0;
      if (copy_to_user(optlen, &saved, sizeof saved) || copy_to_user(optval, tp->saved_syn + 1, saved))
        err = -EFAULT;
      if (!err) {
        kfree(tp->saved_syn);
        tp->saved_syn = nullptr;
      }
      release_sock(sk);
      return err;
    }
    default:
      return -ENOPROTOOPT;
  }
  return put_int_option(optval, optlen, ilen, val);
}
