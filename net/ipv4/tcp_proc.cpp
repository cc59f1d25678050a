// /proc/net/tcp: every socket of the TCP tables, listeners first (chains
// 0-31), then the established table's connections, requests and time-wait
// sockets, one 150-byte line each after the header.
//
// A reader that reads in small pieces resumes where the last piece
// stopped (chain and position within it) instead of walking from chain 0
// again. While a chain is shown bottom halves stay off, which is the
// chain's lock on this uniprocessor; every stop leaves the chain in use.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/request_sock.h>
#include <veska/seq_file.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_socket.h>

namespace {

tcp_iter_state *tcp_state(seq_file *seq) { return (tcp_iter_state *)seq->private_; }

sock *first_of_family(hlist_nulls_node *n, u16 family) {
  for (; !is_a_nulls(n); n = n->next) {
    sock *sk = sk_of_nulls_node(n);
    if (sk->sk_family == family) return sk;
  }
  return nullptr;
}

// The next listener after cur (null: the first of the current chain),
// moving on to later chains; a returned listener's chain is held.
sock *listening_get_next(seq_file *seq, sock *cur) {
  tcp_iter_state *st = tcp_state(seq);
  hlist_nulls_node *n;
  if (!cur) {
    local_bh_disable();
    st->offset = 0;
    n = tcp_hashinfo.listening_hash[st->bucket].first;
  } else {
    ++st->num;
    ++st->offset;
    n = sk_nulls_node(cur)->next;
  }
  for (;;) {
    if (sock *sk = first_of_family(n, st->family)) return sk;
    local_bh_enable();
    st->offset = 0;
    if (++st->bucket >= INET_LHTABLE_SIZE) return nullptr;
    local_bh_disable();
    n = tcp_hashinfo.listening_hash[st->bucket].first;
  }
}

sock *listening_get_idx(seq_file *seq, loff_t *pos) {
  tcp_iter_state *st = tcp_state(seq);
  st->bucket = 0;
  st->offset = 0;
  sock *sk = listening_get_next(seq, nullptr);
  while (sk && *pos) {
    sk = listening_get_next(seq, sk);
    --*pos;
  }
  return sk;
}

// The first entry of the established table from the current chain on; a
// returned entry's chain is held.
sock *established_get_first(seq_file *seq) {
  tcp_iter_state *st = tcp_state(seq);
  st->offset = 0;
  for (; st->bucket <= (int)tcp_hashinfo.ehash_mask; ++st->bucket) {
    hlist_nulls_head *head = &tcp_hashinfo.ehash[st->bucket];
    if (is_a_nulls(head->first)) continue;
    local_bh_disable();
    if (sock *sk = first_of_family(head->first, st->family)) return sk;
    local_bh_enable();
  }
  return nullptr;
}

sock *established_get_next(seq_file *seq, sock *cur) {
  tcp_iter_state *st = tcp_state(seq);
  ++st->num;
  ++st->offset;
  if (sock *sk = first_of_family(sk_nulls_node(cur)->next, st->family)) return sk;
  local_bh_enable();
  ++st->bucket;
  return established_get_first(seq);
}

sock *established_get_idx(seq_file *seq, loff_t pos) {
  sock *sk = established_get_first(seq);
  while (sk && pos) {
    sk = established_get_next(seq, sk);
    --pos;
  }
  return sk;
}

void *tcp_get_idx(seq_file *seq, loff_t pos) {
  tcp_iter_state *st = tcp_state(seq);
  st->state = TCP_SEQ_STATE_LISTENING;
  sock *sk = listening_get_idx(seq, &pos);
  if (!sk) {
    st->state = TCP_SEQ_STATE_ESTABLISHED;
    st->bucket = 0;
    sk = established_get_idx(seq, pos);
  }
  return sk;
}

// Picks the walk up where the previous read stopped.
void *tcp_seek_last_pos(seq_file *seq) {
  tcp_iter_state *st = tcp_state(seq);
  int offset = st->offset, orig_num = st->num;
  sock *sk = nullptr;
  if (st->state == TCP_SEQ_STATE_LISTENING) {
    if (st->bucket < INET_LHTABLE_SIZE) {
      sk = listening_get_next(seq, nullptr);
      while (offset-- && sk) sk = listening_get_next(seq, sk);
      if (!sk) {
        st->bucket = 0;
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        offset = 0;
      }
    }
  }
  if (!sk && st->state == TCP_SEQ_STATE_ESTABLISHED && st->bucket <= (int)tcp_hashinfo.ehash_mask) {
    sk = established_get_first(seq);
    while (offset-- > 0 && sk) sk = established_get_next(seq, sk);
  }
  st->num = orig_num;
  return sk;
}

void *tcp_seq_start(seq_file *seq, loff_t *pos) {
  tcp_iter_state *st = tcp_state(seq);
  void *rc = nullptr;
  if (*pos && *pos == st->last_pos) rc = tcp_seek_last_pos(seq);
  if (!rc) {
    st->state = TCP_SEQ_STATE_LISTENING;
    st->num = 0;
    st->bucket = 0;
    st->offset = 0;
    rc = *pos ? tcp_get_idx(seq, *pos - 1) : seq_header_token;
  }
  st->last_pos = *pos;
  return rc;
}

void *tcp_seq_next(seq_file *seq, void *v, loff_t *pos) {
  tcp_iter_state *st = tcp_state(seq);
  void *rc;
  if (v == seq_header_token) {
    rc = tcp_get_idx(seq, 0);
  } else if (st->state == TCP_SEQ_STATE_LISTENING) {
    rc = listening_get_next(seq, (sock *)v);
    if (!rc) {
      st->state = TCP_SEQ_STATE_ESTABLISHED;
      st->bucket = 0;
      st->offset = 0;
      rc = established_get_first(seq);
    }
  } else {
    rc = established_get_next(seq, (sock *)v);
  }
  ++*pos;
  st->last_pos = *pos;
  return rc;
}

void tcp_seq_stop(seq_file *seq, void *v) {
  // A shown entry means its chain is still held.
  if (v && v != seq_header_token) local_bh_enable();
  (void)seq;
}


void show_full(seq_file *f, sock *sk, int i) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  tcp_seq_sock_state st;
  tcp_seq_sock_fields(sk, &st);
  seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
             sk->sk_rcv_saddr.raw, sk->sk_num, sk->sk_daddr.raw, be16_to_cpu(sk->sk_dport), st.state,
             tp->write_seq - tp->snd_una, st.rx_queue, st.timer, st.timer_left, icsk->icsk_retransmits,
             sock_i_uid(sk), icsk->icsk_probes_out, sock_i_ino(sk), __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED),
             sk, (unsigned long)icsk->icsk_rto, (unsigned long)icsk->icsk_ack.ato,
             (unsigned)(icsk->icsk_ack.quick << 1 | icsk->icsk_ack.pingpong), tp->snd_cwnd, st.last);
}

void show_request(seq_file *f, sock *sk, int i) {
  request_sock *req = inet_reqsk(sk);
  inet_request_sock *ireq = inet_rsk(req);
  seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
             ireq->ir_loc_addr.raw, ireq->ir_num, ireq->ir_rmt_addr.raw, be16_to_cpu(ireq->ir_rmt_port), TCP_SYN_RECV,
             0, 0, 1, ticks_until(req->rsk_timer.expires), (unsigned)req->num_timeout,
             req->rsk_listener ? sock_i_uid(req->rsk_listener) : 0u, 0, 0u, 0, req);
}

void show_timewait(seq_file *f, sock *sk, int i) {
  inet_timewait_sock *tw = (inet_timewait_sock *)sk;
  seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i, tw->tw_rcv_saddr.raw,
             be16_to_cpu(tw->tw_sport), tw->tw_daddr.raw, be16_to_cpu(tw->tw_dport), tw->tw_substate, 0, 0, 3,
             ticks_until(tw->tw_timer.expires), 0, 0, 0, 0, __atomic_load_n(&tw->tw_refcnt, __ATOMIC_RELAXED), tw);
}

constinit const file_operations tcp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tcp_seq_open,
    .release = seq_release_net,
};

}  // namespace

unsigned long ticks_until(unsigned long when) {
  long d = (long)(when - jiffies);
  return d > 0 ? (unsigned long)d : 0;
}

void tcp_seq_sock_fields(const sock *sk, tcp_seq_sock_state *st) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  unsigned long expires;
  u8 pending = icsk->icsk_pending;
  if (pending == ICSK_TIME_RETRANS || pending == ICSK_TIME_EARLY_RETRANS || pending == ICSK_TIME_LOSS_PROBE) {
    st->timer = 1;
    expires = icsk->icsk_timeout;
  } else if (pending == ICSK_TIME_PROBE0) {
    st->timer = 4;
    expires = icsk->icsk_timeout;
  } else if (timer_pending(&sk->sk_timer)) {
    st->timer = 2;
    expires = sk->sk_timer.expires;
  } else {
    st->timer = 0;
    expires = jiffies;
  }
  st->timer_left = ticks_until(expires);
  st->state = __atomic_load_n(&sk->sk_state, __ATOMIC_RELAXED);
  if (st->state == TCP_LISTEN) {
    st->rx_queue = (int)sk->sk_ack_backlog;
  } else {
    s32 d = (s32)(tp->rcv_nxt - tp->copied_seq);
    st->rx_queue = d > 0 ? d : 0;
  }
  st->last = st->state == TCP_LISTEN ? icsk->icsk_accept_queue.fastopenq.max_qlen
                                     : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh);
}

int tcp4_seq_show(seq_file *seq, void *v) {
  seq_set_pad_width(seq, TCP_SEQ_LINE - 1);
  if (v == seq_header_token) {
    seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
  } else {
    sock *sk = (sock *)v;
    int num = tcp_state(seq)->num;
    if (sk->sk_state == TCP_TIME_WAIT)
      show_timewait(seq, sk, num);
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
      show_request(seq, sk, num);
    else
      show_full(seq, sk, num);
  }
  seq_pad(seq, '\n');
  return 0;
}

tcp_seq_afinfo tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = {.show = tcp4_seq_show},
};

int tcp_seq_open(inode *ino, file *f) {
  tcp_seq_afinfo *afinfo = (tcp_seq_afinfo *)PDE_DATA(ino);
  int err = seq_open_net(ino, f, &afinfo->seq_ops, sizeof(tcp_iter_state));
  if (err < 0) return err;
  tcp_iter_state *st = tcp_state((seq_file *)f->private_data);
  st->family = afinfo->family;
  st->last_pos = 0;
  return 0;
}

int tcp_proc_register(net_namespace *net, tcp_seq_afinfo *afinfo) {
  afinfo->seq_ops.start = tcp_seq_start;
  afinfo->seq_ops.next = tcp_seq_next;
  afinfo->seq_ops.stop = tcp_seq_stop;
  if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo)) return -ENOMEM;
  return 0;
}

void tcp_proc_unregister(net_namespace *net, tcp_seq_afinfo *afinfo) { remove_proc_entry(afinfo->name, net->proc_net); }
