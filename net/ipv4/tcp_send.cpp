// TCP's send calls: the user's bytes are cut into write-queue buffers sized
// by the MSS and the offload goal, copied into the linear part or into page
// fragments, charged to the socket, and pushed through the write scheduler.
// A send that finds no room waits for it (or returns what it queued); a
// send with MSG_FASTOPEN connects and carries its data in the SYN.
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_socket.h>
#include <veska/uio.h>

#include "tcp_calls_internal.h"


namespace {

// Linear room of a new buffer when the route gathers and segments, and the
// page-break size up to which a large MSS keeps one linear area.
constexpr int TCP_LINEAR_GSO = 1552, TCP_LINEAR_PAGEBREAK = 3600, TCP_LINEAR_PAGEBREAK_END = 69136;
// Any checksum offload of the route: IP, hardware and IPv6 checksums.
constexpr u64 ROUTE_CSUM_CAPS = 0x1A;
constexpr u32 MAX_SKB_FRAGS_TCP = 17;

int tcp_new_buffer_size(const sock *sk) {
  int mss = (int)tcp_sk(sk)->mss_cache;
  if (!(sk->sk_route_caps & NETIF_F_SG)) return mss;
  if (tcp_can_gso(sk)) return TCP_LINEAR_GSO;
  if (mss >= TCP_LINEAR_PAGEBREAK && mss <= TCP_LINEAR_PAGEBREAK_END) return TCP_LINEAR_PAGEBREAK;
  return mss;
}

bool tcp_forced_push(const tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

void tcp_mark_push(tcp_sock *tp, skbuff *skb) {
  TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
  tp->pushed_seq = tp->write_seq;
}

bool tcp_frag_continues(const skbuff *skb, int i, const page *pg, int off) {
  if (i == 0) return false;
  const skb_frag *f = &skb_shinfo(skb)->frags[i - 1];
  return f->page_ref == pg && f->page_offset + f->size == off;
}

// A buffer that took no bytes after a failed copy leaves the queue.
void tcp_unlink_empty_buffer(sock *sk, skbuff *skb) {
  if (!skb || skb->len) return;
  tcp_sock *tp = tcp_sk(sk);
  __skb_unlink(skb, &sk->sk_write_queue);
  if (sk->sk_send_head == skb) sk->sk_send_head = nullptr;
  if (tp->highest_sack == skb) tp->highest_sack = nullptr;
  tcp_write_buffer_free(sk, skb);
}

// The copy into the linear part, checksummed on the way without offload.
bool tcp_copy_linear(sock *sk, iov_iter *from, skbuff *skb, int copy) {
  int off = (int)skb->len;
  u8 *to = skb_put(skb, (unsigned)copy);
  if (skb->ip_summed == CHECKSUM_NONE) {
    u32 csum = 0;
    if (csum_and_copy_from_iter(to, (size_t)copy, &csum, from) != (size_t)copy) {
      __skb_trim(skb, (unsigned)off);
      return false;
    }
    skb->csum = csum_block_add(skb->csum, csum, (u32)off);
    return true;
  }
  size_t got = (sk->sk_route_caps & NETIF_F_NOCACHE_COPY) ? copy_from_iter_nocache(to, (size_t)copy, from)
                                                          : copy_from_iter(to, (size_t)copy, from);
  if (got != (size_t)copy) {
    __skb_trim(skb, (unsigned)off);
    return false;
  }
  return true;
}

bool tcp_copy_to_page(sock *sk, iov_iter *from, skbuff *skb, page *pg, int off, int copy) {
  u8 *to = (u8 *)page_address(pg) + off;
  if (skb->ip_summed == CHECKSUM_NONE) {
    u32 csum = 0;
    if (csum_and_copy_from_iter(to, (size_t)copy, &csum, from) != (size_t)copy) return false;
    skb->csum = csum_block_add(skb->csum, csum, skb->len);
  } else if (copy_from_iter(to, (size_t)copy, from) != (size_t)copy) {
    return false;
  }
  skb->len += (u32)copy;
  skb->data_len += (u32)copy;
  skb->truesize += (u32)copy;
  sk->sk_wmem_queued += copy;
  sk_mem_charge(sk, copy);
  return true;
}

}  // namespace

void tcp_write_buffer_free(sock *sk, skbuff *skb) {
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  sk->sk_wmem_queued -= (int)skb->truesize;
  tcp_mem_uncharge(sk, (int)skb->truesize);
  __kfree_skb(skb);
}

void tcp_mem_uncharge(sock *sk, int size) {
  if (!sk_has_account(sk)) return;
  sk->sk_forward_alloc += size;
  // Give a big pre-charge back before it grows without bound.
  if (sk->sk_forward_alloc >= SK_RECLAIM_THRESHOLD) __sk_mem_reclaim(sk, SK_RECLAIM_CHUNK);
}

int tcp_send_size_goal(sock *sk, int *size_goal, int flags) {
  tcp_sock *tp = tcp_sk(sk);
  u32 mss_now = tcp_effective_mss(sk);
  *size_goal = (int)mss_now;
  if ((flags & MSG_OOB) || !tcp_can_gso(sk)) return (int)mss_now;

  int hlen = inet_csk(sk)->icsk_af_ops->net_header_len + inet_csk(sk)->icsk_ext_hdr_len + tp->tcp_header_len;
  int g = (int)sk->sk_gso_max_size - 1 - (int)MAX_TCP_HEADER;
  // Bounded like the MSS: never beyond half the largest window the peer
  // offered once it is a real window.
  int cutoff = (int)tp->max_window;
  if (cutoff >= 512) cutoff >>= 1;
  if (cutoff && g > cutoff) g = cutoff > 68 - hlen ? cutoff : 68 - hlen;
  u32 segs = tp->gso_segs;
  if ((u32)g < segs * mss_now || (u32)g >= (segs + 1) * mss_now) {
    segs = (u32)g / mss_now;
    if (segs > sk->sk_gso_max_segs) segs = sk->sk_gso_max_segs;
    tp->gso_segs = (u16)segs;
  }
  u32 goal = tp->gso_segs * mss_now;
  *size_goal = (int)(goal > mss_now ? goal : mss_now);
  return (int)mss_now;
}

skbuff *tcp_alloc_send_buffer(sock *sk, int size, gfp_t gfp, bool force_charge) {
  // Under pressure a big pre-charge is given back first.
  if (tcp_under_memory_pressure() && sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
    __sk_mem_reclaim(sk, (sk->sk_forward_alloc - 1) & ~(SK_MEM_QUANTUM - 1));

  size = (size + 3) & ~3;
  skbuff *skb = alloc_skb_fclone((unsigned)size + MAX_TCP_HEADER, gfp);
  if (skb) {
    if (force_charge) {
      tcp_force_charge(sk, (int)skb->truesize);
    } else if (!sk_wmem_schedule(sk, (int)skb->truesize)) {
      __kfree_skb(skb);
      return nullptr;
    }
    skb_reserve(skb, (int)MAX_TCP_HEADER);
    // The allocator rounds up; what it added beyond `size` stays unused so
    // a buffer holds the linear bytes its caller sized it for.
    skb->reserved_tailroom = (u32)(skb_tailroom(skb) - size);
    return skb;
  }
  tcp_enter_memory_pressure(sk);
  if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
    int half = sk->sk_wmem_queued / 2;
    int nb = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;
    sk->sk_sndbuf = nb > (int)SOCK_MIN_SNDBUF ? nb : (int)SOCK_MIN_SNDBUF;
  }
  return nullptr;
}

void tcp_queue_new_segment(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_segment_cb *tcb = TCP_SKB_CB(skb);
  skb->csum = 0;
  tcb->seq = tcb->end_seq = tp->write_seq;
  tcb->tcp_flags = TCPHDR_ACK;
  tcb->sacked = 0;
  // The header part may be shared with clones sent later.
  skb->header_only_ref = 1;
  __atomic_fetch_add(&skb_shinfo(skb)->data_ref, 1 << SKB_DATAREF_SHIFT, __ATOMIC_RELAXED);
  __skb_queue_tail(&sk->sk_write_queue, skb);
  if (!sk->sk_send_head) sk->sk_send_head = skb;
  if (!tp->highest_sack) tp->highest_sack = skb;
  sk->sk_wmem_queued += (int)skb->truesize;
  sk_mem_charge(sk, (int)skb->truesize);
  if (tp->nonagle & TCP_NAGLE_PUSH) tp->nonagle &= ~TCP_NAGLE_PUSH;
  if (sysctl_tcp_slow_start_after_idle && !tp->packets_out) {
    s32 idle = (s32)(tcp_time_stamp() - tp->lsndtime);
    if (idle > (s32)inet_csk(sk)->icsk_rto) tcp_restart_cwnd_after_idle(sk, idle);
  }
}

void tcp_push_after_write(sock *sk, int flags, int mss_now, int nonagle, int size_goal) {
  tcp_sock *tp = tcp_sk(sk);
  if (!sk->sk_send_head) return;
  skbuff *tail = tcp_write_queue_tail(sk);
  if (!(flags & MSG_MORE) || tcp_forced_push(tp)) tcp_mark_push(tp, tail);
  if (flags & MSG_OOB) tp->snd_up = tp->write_seq;

  // Autocorking: earlier data still sits in the host's queues, so a small
  // tail waits for their completion (the transmit destructor resumes it)
  // and grows meanwhile.
  int wmem = __atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED);
  if (sysctl_tcp_autocorking && (int)tail->len < size_goal && tail != skb_peek(&sk->sk_write_queue) &&
      wmem > (int)tail->truesize) {
    __atomic_fetch_or(&tp->tsq_flags, 1ul << TSQ_THROTTLED, __ATOMIC_RELAXED);
    if (__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) > (int)tail->truesize) return;
  }
  if (flags & MSG_MORE) nonagle = TCP_NAGLE_CORK;
  tcp_push_queued(sk, (unsigned)mss_now, nonagle);
}

void tcp_mark_tx_timestamp(sock *sk, skbuff *skb) {
  if (!sk->sk_tsflags && !sock_flag(sk, SOCK_WIFI_STATUS)) return;
  u8 *tx_flags = &skb_shinfo(skb)->tx_flags;
  __sock_tx_timestamp(sk, tx_flags);
  if (sock_flag(sk, SOCK_WIFI_STATUS)) *tx_flags |= 0x10;
  if (*tx_flags & 0xC3) skb_shinfo(skb)->ts_key = TCP_SKB_CB(skb)->seq + skb->len - 1;
}

void tcp_free_fastopen_request(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tp->fastopen_req) return;
  kfree(tp->fastopen_req);
  tp->fastopen_req = nullptr;
}

// The data travels in the SYN: connect with the request attached, and
// report what the SYN carried.
static int tcp_sendmsg_fastopen(sock *sk, sock_msg *m, int *copied, size_t size) {
  tcp_sock *tp = tcp_sk(sk);
  if (!(sysctl_tcp_fastopen & 0x1)) return -EOPNOTSUPP;
  if (tp->fastopen_req) return -EALREADY;
  tp->fastopen_req = (tcp_fastopen_send_request *)kzalloc(sizeof(tcp_fastopen_send_request), sk->sk_allocation);
  if (!tp->fastopen_req) return -ENOBUFS;
  // No cookie known yet: the SYN asks for one.
  tp->fastopen_req->cookie.len = 0;
  tp->fastopen_req->data = m;
  tp->fastopen_req->size = (u32)size;
  int err = __inet_stream_connect(sk->sk_socket, (sockaddr *)m->msg_name, m->msg_namelen,
                                  (m->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0);
  *copied = tp->fastopen_req ? tp->fastopen_req->copied : 0;
  tcp_free_fastopen_request(sk);
  return err;
}

int tcp_sendmsg(sock *sk, sock_msg *m, size_t size) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = nullptr;
  int flags = (int)m->msg_flags;
  int copied = 0, copied_syn = 0, err = 0, mss_now = 0, size_goal = 0;
  long timeo;
  bool first = true;

  lock_sock(sk);

  if (flags & (int)MSG_FASTOPEN) {
    err = tcp_sendmsg_fastopen(sk, m, &copied_syn, size);
    if (err == -EINPROGRESS && copied_syn > 0) {
      release_sock(sk);
      return copied_syn;
    }
    if (err) goto out_err;
  }

  timeo = sock_sndtimeo(sk, flags & (int)MSG_DONTWAIT);

  if (!((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
      !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err) goto out_err;
  }

  if (tp->repair) {
    if (tp->repair_queue == TCP_RECV_QUEUE) {
      copied = tcp_repair_rcvq_fill(sk, m, size);
      release_sock(sk);
      return copied;
    }
    if (tp->repair_queue == TCP_NO_QUEUE) {
      err = -EINVAL;
      goto out_err;
    }
  }

  if (sk->sk_socket) __atomic_fetch_and(&sk->sk_socket->flags, ~(1ul << SOCK_ASYNC_NOSPACE), __ATOMIC_RELAXED);
  mss_now = tcp_send_size_goal(sk, &size_goal, flags);

  err = -EPIPE;
  if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) goto out_err;

  while (iov_iter_count(&m->msg_iter)) {
    int copy = 0, max = size_goal;
    skb = tcp_write_queue_tail(sk);
    if (sk->sk_send_head) {
      if (skb->ip_summed == CHECKSUM_NONE) max = mss_now;
      copy = max - (int)skb->len;
    }

    if (copy <= 0) {
    new_segment:
      if (!sk_stream_memory_free(sk)) goto wait_for_sndbuf;
      skb = tcp_alloc_send_buffer(sk, tcp_new_buffer_size(sk), sk->sk_allocation,
                                  skb_queue_empty(&sk->sk_write_queue));
      if (!skb) goto wait_for_memory;
      if (sk->sk_route_caps & ROUTE_CSUM_CAPS) skb->ip_summed = CHECKSUM_PARTIAL;
      tcp_queue_new_segment(sk, skb);
      copy = max = size_goal;
      if (tp->repair) TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
    }

    if (copy > (int)iov_iter_count(&m->msg_iter)) copy = (int)iov_iter_count(&m->msg_iter);

    if (int avail = skb_availroom(skb); avail > 0 && !skb_shinfo(skb)->nr_frags) {
      if (copy > avail) copy = avail;
      if (!tcp_copy_linear(sk, &m->msg_iter, skb, copy)) goto do_fault;
    } else {
      page_frag *pfrag = &sk->sk_frag;
      int i = skb_shinfo(skb)->nr_frags;
      if (!sk_page_frag_refill(sk, pfrag)) goto wait_for_memory;
      bool merge = tcp_frag_continues(skb, i, pfrag->pg, pfrag->offset);
      if (!merge && (i >= (int)MAX_SKB_FRAGS_TCP || !(sk->sk_route_caps & NETIF_F_SG))) {
        tcp_mark_push(tp, skb);
        goto new_segment;
      }
      int room = pfrag->size - pfrag->offset;
      if (copy > room) copy = room;
      if (!sk_wmem_schedule(sk, copy)) goto wait_for_memory;
      if (!tcp_copy_to_page(sk, &m->msg_iter, skb, pfrag->pg, pfrag->offset, copy)) {
        err = -EFAULT;
        goto out_err_or_copied;
      }
      if (merge) {
        skb_shinfo(skb)->frags[i - 1].size = (u16)(skb_shinfo(skb)->frags[i - 1].size + copy);
      } else {
        skb_fill_page_desc(skb, i, pfrag->pg, pfrag->offset, copy);
        get_page(pfrag->pg);
      }
      pfrag->offset = (u16)(pfrag->offset + copy);
    }

    if (first) TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
    first = false;
    tp->write_seq += (u32)copy;
    TCP_SKB_CB(skb)->end_seq += (u32)copy;
    tcp_skb_pcount_set(skb, 0);
    copied += copy;

    if (!iov_iter_count(&m->msg_iter)) {
      tcp_mark_tx_timestamp(sk, skb);
      goto out;
    }
    if ((int)skb->len < max || (flags & MSG_OOB) || tp->repair) continue;

    if (tcp_forced_push(tp)) {
      tcp_mark_push(tp, skb);
      tcp_push_queued(sk, (unsigned)mss_now, TCP_NAGLE_PUSH);
    } else if (skb == sk->sk_send_head) {
      tcp_push_single(sk, (unsigned)mss_now);
    }
    continue;

  wait_for_sndbuf:
    if (sk->sk_socket) __atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
  wait_for_memory:
    if (copied) tcp_push_after_write(sk, flags & ~(int)MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
    err = sk_stream_wait_memory(sk, &timeo);
    if (err) {
      skb = tcp_write_queue_tail(sk);
      if (skb && !skb->len) goto do_fault;
      goto do_error;
    }
    mss_now = tcp_send_size_goal(sk, &size_goal, flags);
  }

out:
  if (copied) tcp_push_after_write(sk, flags, mss_now, tp->nonagle, size_goal);
  release_sock(sk);
  return copied + copied_syn;

do_fault:
  tcp_unlink_empty_buffer(sk, skb);
do_error:
  if (copied + copied_syn) goto out;
out_err:
  err = sk_stream_error(sk, flags, err);
  // Edge-triggered waiters must see the socket writable again.
  if (skb_queue_empty(&sk->sk_write_queue) && err == -EAGAIN) sk->sk_write_space(sk);
  release_sock(sk);
  return err;

out_err_or_copied:
  if (copied + copied_syn) goto out;
  goto out_err;
}

int tcp_sendpage(sock *sk, page *pg, int offset, size_t size, int flags) {
  if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & ROUTE_CSUM_CAPS))
    return (int)sock_no_sendpage(sk->sk_socket, pg, offset, size, flags);

  tcp_sock *tp = tcp_sk(sk);
  int copied = 0, err = 0, size_goal = 0;
  bool first = true;
  lock_sock(sk);
  long timeo = sock_sndtimeo(sk, flags & (int)MSG_DONTWAIT);
  int mss_now = 0;

  if (!((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
      !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err) goto out_err;
  }
  if (sk->sk_socket) __atomic_fetch_and(&sk->sk_socket->flags, ~(1ul << SOCK_ASYNC_NOSPACE), __ATOMIC_RELAXED);
  mss_now = tcp_send_size_goal(sk, &size_goal, flags);
  err = -EPIPE;
  if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) goto out_err;

  while (size > 0) {
    skbuff *skb = tcp_write_queue_tail(sk);
    int copy = 0;
    if (sk->sk_send_head) copy = size_goal - (int)skb->len;
    if (copy <= 0) {
    new_segment:
      if (!sk_stream_memory_free(sk)) goto wait_for_sndbuf;
      skb = tcp_alloc_send_buffer(sk, 0, sk->sk_allocation, skb_queue_empty(&sk->sk_write_queue));
      if (!skb) goto wait_for_memory;
      tcp_queue_new_segment(sk, skb);
      copy = size_goal;
    }
    if (copy > (int)size) copy = (int)size;
    {
      int i = skb_shinfo(skb)->nr_frags;
      bool merge = tcp_frag_continues(skb, i, pg, offset);
      if (!merge && i >= (int)MAX_SKB_FRAGS_TCP) {
        tcp_mark_push(tp, skb);
        goto new_segment;
      }
      if (!sk_wmem_schedule(sk, copy)) goto wait_for_memory;
      if (merge) {
        skb_shinfo(skb)->frags[i - 1].size = (u16)(skb_shinfo(skb)->frags[i - 1].size + copy);
      } else {
        get_page(pg);
        skb_fill_page_desc(skb, i, pg, offset, copy);
      }
    }
    skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
    skb->len += (u32)copy;
    skb->data_len += (u32)copy;
    skb->truesize += (u32)copy;
    sk->sk_wmem_queued += copy;
    sk_mem_charge(sk, copy);
    skb->ip_summed = CHECKSUM_PARTIAL;
    tp->write_seq += (u32)copy;
    TCP_SKB_CB(skb)->end_seq += (u32)copy;
    tcp_skb_pcount_set(skb, 0);
    if (first) TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
    first = false;
    copied += copy;
    offset += copy;
    size -= (size_t)copy;
    if (!size) {
      tcp_mark_tx_timestamp(sk, skb);
      goto out;
    }
    if ((int)skb->len < size_goal || (flags & MSG_OOB)) continue;
    if (tcp_forced_push(tp)) {
      tcp_mark_push(tp, skb);
      tcp_push_queued(sk, (unsigned)mss_now, TCP_NAGLE_PUSH);
    } else if (skb == sk->sk_send_head) {
      tcp_push_single(sk, (unsigned)mss_now);
    }
    continue;

  wait_for_sndbuf:
    if (sk->sk_socket) __atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
  wait_for_memory:
    if (copied) tcp_push_after_write(sk, flags & ~(int)MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
    err = sk_stream_wait_memory(sk, &timeo);
    if (err) goto do_error;
    mss_now = tcp_send_size_goal(sk, &size_goal, flags);
  }

out:
  if (copied && !(flags & (int)MSG_SENDPAGE_NOTLAST)) tcp_push_after_write(sk, flags, mss_now, tp->nonagle, size_goal);
  release_sock(sk);
  return copied;

do_error:
  if (copied) goto out;
out_err:
  if (skb_queue_empty(&sk->sk_write_queue) && err == -EAGAIN) sk->sk_write_space(sk);
  err = sk_stream_error(sk, flags, err);
  release_sock(sk);
  return err;
}
