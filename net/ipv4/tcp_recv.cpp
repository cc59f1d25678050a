// TCP's receive calls: copying the receive queue to the user (with the
// urgent byte cut out of the stream unless it is inline), the in-kernel
// reader and splice, the window update after reading, poll and the
// queue-size ioctls.
//
// While a reader sleeps in receive it is registered as the prequeue's
// task: segments arriving meanwhile wait on the prequeue and are processed
// in the reader's own context (`tcp_prequeue_drain`).
#include <veska/bottom_half.h>
#include <veska/busy_poll.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/netdevice.h>
#include <veska/poll.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/splice.h>
#include <veska/tcp.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_socket.h>
#include <veska/uaccess.h>
#include <veska/uio.h>

#include "tcp_calls_internal.h"

#undef WARN_SOURCE_FILE
// Moves bytes from a TCP socket's receive queue to user memory or to an actor callback, and
// answers poll and ioctl queries from the same sequence counters. Readers work under the socket
// lock from `copied_seq`, free buffers they have read past, then let `tcp_ack_after_read` decide
// whether the peer should be told. Unread data spans `copied_seq` to `rcv_nxt`; `urg_data` and
// `urg_seq` describe one byte there that may have to be skipped. `tcp_recvmsg` does its own
// sleeping, while `tcp_splice_read` sleeps around `tcp_read_sock`, which does not wait for data
// itself.
#define WARN_SOURCE_FILE "net/ipv4/tcp"


namespace {

// Bytes that must be copied before receive may return without sleeping again: a low-water mark of
// 1 and a length of 4096 give 1, or 4096 with `waitall`. A target of 0 would let an empty queue
// return 0, which reads as end of stream.
int tcp_rcv_target(const sock *sk, bool waitall, size_t len) {
  int v = waitall ? (int)len : (sk->sk_rcvlowat < (int)len ? sk->sk_rcvlowat : (int)len);
  return v ? v : 1;
}

void tcp_eat_buffer(sock *sk, skbuff *skb) {
  __skb_unlink(skb, &sk->sk_receive_queue);
  __kfree_skb(skb);
}

// The fast path comes back once nothing unusual is pending.
void tcp_fast_path_recheck(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf &&
      !tp->urg_data)
    __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}

bool tcp_urgent_pending(const tcp_sock *tp) { return tp->urg_data != 0; }

// The out-of-band byte, read once; it never blocks.
int tcp_recv_urgent(sock *sk, sock_msg *m, size_t len, int flags) {
  tcp_sock *tp = tcp_sk(sk);
  // `urg_data` keeps the byte in its low eight bits and state flags above them. Inline mode, no
  // urgent data and a byte already taken all give -EINVAL.
  if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || (tp->urg_data & TCP_URG_READ)) return -EINVAL;
  if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE)) return -ENOTCONN;
  if (tp->urg_data & TCP_URG_VALID) {
    int err = 0;
    char c = (char)(tp->urg_data & 0xff);
    // Overwriting the whole field drops the byte and leaves the read mark, so a second MSG_OOB
    // read fails; a peek leaves both alone.
    if (!(flags & MSG_PEEK)) tp->urg_data = TCP_URG_READ;
    m->msg_flags |= MSG_OOB;
    if (len > 0) {
      if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &m->msg_iter) != 1) err = -EFAULT;
      len = 1;
    } else {
      m->msg_flags |= MSG_TRUNC;
    }
    return err ? -EFAULT : (int)len;
  }
  if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN)) return 0;
  // Urgent data was announced, but its byte has not arrived yet.
  return -EAGAIN;
}

// Repair mode reads the send queue back, for saving a connection.
int tcp_peek_send_queue(sock *sk, sock_msg *m, size_t len) {
  int copied = 0, err = 0;
  for (skbuff *skb = sk->sk_write_queue.next; skb != (skbuff *)&sk->sk_write_queue; skb = skb->next) {
    err = skb_copy_datagram_msg(skb, 0, m, (int)skb->len);
    if (err) break;
    copied += (int)skb->len;
  }
  (void)len;
  return err && !copied ? err : copied;
}

}  // namespace

// Called after reading and also before sleeping, so that a peer waiting for an ACK or for window
// is not left stalled. `copied` may be zero or a negative error; the tests that depend on the
// reader's progress then do not apply.
void tcp_ack_after_read(sock *sk, int copied) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  bool time_to_ack = false;
  skbuff *skb = skb_peek(&sk->sk_receive_queue);
  WARN(skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq), "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n",
       tp->copied_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);

  if (inet_csk_ack_scheduled(sk)) {
    // A scheduled ACK goes now if it was blocked earlier, if more than one `rcv_mss` arrived since
    // the last window update (2920 bytes against 1460, but not exactly 1460), or if pushed data
    // was read and the receive buffer is empty.
    if (icsk->icsk_ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
        (copied > 0 &&
         ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
          ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
         !sk_rmem_alloc_get(sk)))
      time_to_ack = true;
  }
  // The reader made room: offer it when the window at least doubles.
  if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
    // What remains of the advertised window: `rcv_wup` 1000, `rcv_wnd` 8000 and `rcv_nxt` 7000
    // leave 2000. The signed type turns an overrun into 0 instead of a huge window.
    s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    u32 now = win < 0 ? 0 : (u32)win;
    // If twice the remainder exceeds the clamp, the offer is not even computed. With 2000 left, an
    // offer of 4000 sends an ACK and 3999 does not. The separate test for a zero offer matters
    // when nothing is left, since 0 >= 0 would pass.
    if (2 * now <= tp->window_clamp) {
      u32 offer = tcp_window_to_offer(sk);
      if (offer && offer >= 2 * now) time_to_ack = true;
    }
  }
  if (time_to_ack) tcp_send_ack(sk);
}

// The receive handler may copy data straight to the registered reader and lower `ucopy.len` by
// that amount. Callers find the bytes delivered by comparing `ucopy.len` with their own `len`
// afterwards.
void tcp_prequeue_drain(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  bh_guard g;
  while (skbuff *skb = __skb_dequeue(&tp->ucopy.prequeue)) {
    if (skb->from_reserve)
      (void)__sk_backlog_rcv(sk, skb);
    else
      (void)sk->sk_backlog_rcv(sk, skb);
  }
  tp->ucopy.memory = 0;
}

int tcp_recvmsg(sock *sk, sock_msg *m, size_t len, int nonblock, int flags, int *addr_len) {
  tcp_sock *tp = tcp_sk(sk);
  int copied = 0, err, target;
  u32 peek_seq = 0, urg_hole = 0;
  u32 *seq;
  long timeo;
  task_struct *user_recv = nullptr;
  skbuff *skb, *last;
  int chunk;

  if (flags & MSG_ERRQUEUE) return inet_read_error_queue(sk, m, (int)len, addr_len);

  // Spin on the device that feeds this connection before taking the
  // socket: the segments it brings go straight to the receive queue.
  if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->sk_receive_queue) && sk->sk_state == TCP_ESTABLISHED)
    (void)sk_busy_loop(sk, nonblock);

  lock_sock(sk);
  err = -ENOTCONN;
  if (sk->sk_state == TCP_LISTEN) goto out;
  timeo = sock_rcvtimeo(sk, nonblock);

  if (flags & MSG_OOB) {
    err = tcp_recv_urgent(sk, m, len, flags);
    goto out;
  }
  // Under repair the queues may be peeked but not consumed. The send queue has its own copier, no
  // selected queue is an error, and the receive queue falls through to the ordinary peek below.
  if (tp->repair) {
    err = -EPERM;
    if (!(flags & MSG_PEEK)) goto out;
    if (tp->repair_queue == TCP_SEND_QUEUE) {
      err = tcp_peek_send_queue(sk, m, len);
      goto out;
    }
    err = -EINVAL;
    if (tp->repair_queue == TCP_NO_QUEUE) goto out;
  }

  // The loop moves its cursor through this pointer. A peek points it at a local copy, so the same
  // code runs without consuming the stream.
  seq = &tp->copied_seq;
  if (flags & MSG_PEEK) {
    peek_seq = tp->copied_seq;
    seq = &peek_seq;
  }
  target = tcp_rcv_target(sk, flags & MSG_WAITALL, len);

  do {
    u32 offset = 0;
    // A read that already has bytes stops in front of the urgent mark, where SIOCATMARK can then
    // report it. A read that starts at the mark goes on and steps over the byte.
    if (tcp_urgent_pending(tp) && tp->urg_seq == *seq) {
      if (copied) break;
      if (signal_pending(current)) {
        copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
        break;
      }
    }

    last = skb_queue_empty(&sk->sk_receive_queue) ? nullptr : sk->sk_receive_queue.prev;
    for (skb = sk->sk_receive_queue.next; skb != (skbuff *)&sk->sk_receive_queue; skb = skb->next) {
      last = skb;
      if (WARN(before(*seq, TCP_SKB_CB(skb)->seq), "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *seq,
               TCP_SKB_CB(skb)->seq, tp->rcv_nxt, (unsigned)flags))
        break;
      // With the buffer at sequence 1000 and the cursor at 1300, the offset is 300. A SYN uses a
      // sequence number but has no byte, hence one less. An offset at or past the length means the
      // buffer is used up, as happens when peeking past buffers that stay queued.
      offset = *seq - TCP_SKB_CB(skb)->seq;
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN) offset--;
      if (offset < skb->len) goto found_ok_skb;
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) goto found_fin_ok;
      WARN(!(flags & MSG_PEEK), "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq, TCP_SKB_CB(skb)->seq,
           tp->rcv_nxt, (unsigned)flags);
    }

    // Even with enough copied, a waiting backlog is processed first, by releasing and retaking the
    // lock further down.
    if (copied >= target && !sk->sk_backlog.tail) break;
    if (copied) {
      // With bytes in hand, the call returns them and leaves `sk_err` untouched for a later call
      // to report.
      if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
          signal_pending(current))
        break;
    } else {
      // This test comes before the closed-state test so that a finished stream returns 0, not
      // -ENOTCONN.
      if (sock_flag(sk, SOCK_DONE)) break;
      if (sk->sk_err) {
        copied = sock_error(sk);
        break;
      }
      if (sk->sk_shutdown & RCV_SHUTDOWN) break;
      if (sk->sk_state == TCP_CLOSE) {
        copied = -ENOTCONN;
        break;
      }
      if (!timeo) {
        copied = -EAGAIN;
        break;
      }
      if (signal_pending(current)) {
        copied = sock_intr_errno(timeo);
        break;
      }
    }

    tcp_ack_after_read(sk, copied);

    // True when no task is registered or when it is this one; another reader's registration is
    // left alone. Peeks and truncating reads do not register, because direct delivery would
    // consume the data or copy it out.
    if (!sysctl_tcp_low_latency && tp->ucopy.task == user_recv) {
      if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
        user_recv = current;
        tp->ucopy.task = user_recv;
        tp->ucopy.msg = m;
      }
      tp->ucopy.len = (s32)len;
      // Direct delivery continues at `rcv_nxt`, so the receive queue must be read out first or
      // bytes would reach the user out of order.
      WARN_ON(tp->copied_seq != tp->rcv_nxt && !(flags & (MSG_PEEK | MSG_TRUNC)));
      if (!skb_queue_empty(&tp->ucopy.prequeue)) goto do_prequeue;
    }

    if (copied >= target) {
      release_sock(sk);
      lock_sock(sk);
    } else {
      sk_wait_data(sk, &timeo, last);
    }

    if (user_recv) {
      // Bytes delivered directly by the handler meanwhile: `len` 1000 and `ucopy.len` 400 mean 600
      // were copied.
      chunk = (int)len - tp->ucopy.len;
      if (chunk) {
        len -= (size_t)chunk;
        copied += chunk;
      }
      // Segments may have reached the receive queue during the wait; the prequeue has to stay
      // until those are read.
      if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue)) {
      do_prequeue:
        tcp_prequeue_drain(sk);
        chunk = (int)len - tp->ucopy.len;
        if (chunk) {
          len -= (size_t)chunk;
          copied += chunk;
        }
      }
    }
    // Someone else read while we peeked: start over at the stream's head.
    if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->copied_seq) peek_seq = tp->copied_seq;
    continue;

  found_ok_skb : {
    u32 used = skb->len - offset;
    if (len < used) used = (u32)len;
    if (tcp_urgent_pending(tp)) {
      // Unsigned, so a mark behind the cursor wraps to a large value and is ignored. With the
      // cursor at 1000, the mark at 1040 and 100 bytes wanted, 40 are copied and the next pass
      // ends the read at the mark.
      u32 urg_offset = tp->urg_seq - *seq;
      if (urg_offset < used) {
        if (!urg_offset) {
          if (!sock_flag(sk, SOCK_URGINLINE)) {
            ++*seq;
            // A skipped byte moves the cursor but not `copied`. The peek check above needs this
            // count: head 1000, ten bytes peeked and one skipped give 1011 - 10 - 1 = 1000, so the
            // head has not moved.
            urg_hole++;
            offset++;
            used--;
            if (!used) goto skip_copy;
          }
        } else {
          used = urg_offset;
        }
      }
    }
    if (!(flags & MSG_TRUNC)) {
      // The cursor has not moved yet, so bytes that fail to copy stay in the stream, and earlier
      // bytes are still returned.
      if (skb_copy_datagram_msg(skb, (int)offset, m, (int)used)) {
        if (!copied) copied = -EFAULT;
        break;
      }
    }
    *seq += used;
    copied += (int)used;
    len -= used;
    tcp_rcv_space_tune(sk);

  skip_copy:
    // Tests `copied_seq` rather than the cursor, so a peek beyond the mark does not discard the
    // urgent state.
    if (tcp_urgent_pending(tp) && after(tp->copied_seq, tp->urg_seq)) {
      tp->urg_data = 0;
      tcp_fast_path_recheck(sk);
    }
    if (used + offset < skb->len) continue;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) goto found_fin_ok;
    if (!(flags & MSG_PEEK)) tcp_eat_buffer(sk, skb);
    continue;
  }

  found_fin_ok:
    // The FIN occupies one sequence number; stepping over it counts it as consumed.
    ++*seq;
    if (!(flags & MSG_PEEK)) tcp_eat_buffer(sk, skb);
    break;
  } while (len > 0);

  if (user_recv) {
    if (!skb_queue_empty(&tp->ucopy.prequeue)) {
      // Remaining segments must be processed before the task is unregistered. If nothing was
      // copied, a room of 0 stops the handler from delivering bytes that the return value would
      // not report.
      tp->ucopy.len = copied > 0 ? (s32)len : 0;
      tcp_prequeue_drain(sk);
      chunk = (int)len - tp->ucopy.len;
      if (copied > 0 && chunk) {
        len -= (size_t)chunk;
        copied += chunk;
      }
    }
    tp->ucopy.task = nullptr;
    tp->ucopy.len = 0;
  }
  tcp_ack_after_read(sk, copied);
  release_sock(sk);
  return copied;

out:
  release_sock(sk);
  return err;
}

// Finds the buffer holding `seq`, freeing used-up ones ahead of it. A FIN buffer is returned even
// when its data is used up, so that the caller can step over the FIN.
skbuff *tcp_next_readable_segment(sock *sk, u32 seq, u32 *off) {
  skbuff *skb;
  while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
    u32 offset = seq - TCP_SKB_CB(skb)->seq;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN) offset--;
    if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
      *off = offset;
      return skb;
    }
    // Already read in full.
    tcp_eat_buffer(sk, skb);
  }
  return nullptr;
}

// The caller holds the socket lock. The actor returns how many bytes it took; zero or less stops
// the loop and is returned only if nothing was taken before. `desc->count` reaching 0 also ends it
// once a buffer is finished.
int tcp_read_sock(sock *sk, read_descriptor *desc, sk_read_actor_t actor) {
  tcp_sock *tp = tcp_sk(sk);
  u32 seq = tp->copied_seq, offset;
  int copied = 0;
  skbuff *skb;
  if (sk->sk_state == TCP_LISTEN) return -ENOTCONN;

  while ((skb = tcp_next_readable_segment(sk, seq, &offset)) != nullptr) {
    if (offset < skb->len) {
      size_t len = skb->len - offset;
      if (tp->urg_data) {
        u32 urg_offset = tp->urg_seq - seq;
        // The actor gets no bytes from the mark onwards; a reader standing at the mark stops.
        if (urg_offset < len) len = urg_offset;
        if (!len) break;
      }
      int used = actor(desc, skb, offset, len);
      if (used <= 0) {
        if (!copied) copied = used;
        break;
      }
      if ((size_t)used <= len) {
        seq += (u32)used;
        copied += used;
        offset += (u32)used;
      }
      // The actor may have released the socket: the queue may have been
      // collapsed, so the buffer is looked up again.
      skb = tcp_next_readable_segment(sk, seq - 1, &offset);
      if (!skb) break;
      // The lookup used `seq - 1`, the last byte taken, so that a finished buffer is found rather
      // than freed and its FIN can still be seen. After 60 of 100 bytes the offset is 59, and 60
      // != 100 means more is left.
      if (offset + 1 != skb->len) continue;
    }
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
      tcp_eat_buffer(sk, skb);
      ++seq;
      break;
    }
    tcp_eat_buffer(sk, skb);
    if (!desc->count) break;
    tp->copied_seq = seq;
  }
  tp->copied_seq = seq;
  tcp_rcv_space_tune(sk);
  // Used-up buffers are freed first, because the ACK decision looks at the queue's head and at the
  // receive memory still charged.
  if (copied > 0) {
    (void)tcp_next_readable_segment(sk, seq, &offset);
    tcp_ack_after_read(sk, copied);
  }
  return copied;
}

int tcp_splice_actor(read_descriptor *desc, skbuff *skb, unsigned int offset, size_t len) {
  size_t want = desc->count < len ? desc->count : len;
  int ret = skb_splice_bits(skb, skb->sk, offset, desc->arg.pipe, (unsigned)want, desc->flags, skb_socket_splice);
  // `tcp_read_sock` stops when this count reaches 0, which limits the splice to the length
  // requested.
  if (ret > 0) desc->count -= (size_t)ret;
  return ret;
}

ssize_t tcp_splice_read(socket *so, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  sock *sk = so->sk;
  ssize_t spliced = 0;
  int ret = 0;
  if (*ppos) return -ESPIPE;
  lock_sock(sk);
  long timeo = sock_rcvtimeo(sk, so->filp && (so->filp->f_flags & O_NONBLOCK));
  while (len) {
    read_descriptor rd = {};
    rd.count = len;
    rd.arg.pipe = pipe;
    rd.flags = flags;
    ret = tcp_read_sock(sk, &rd, tcp_splice_actor);
    if (ret < 0) break;
    if (!ret) {
      // An empty round after some progress ends the call instead of sleeping for more.
      if (spliced) break;
      if (sock_flag(sk, SOCK_DONE)) break;
      if (sk->sk_err) {
        ret = sock_error(sk);
        break;
      }
      if (sk->sk_shutdown & RCV_SHUTDOWN) break;
      if (sk->sk_state == TCP_CLOSE) {
        if (!sock_flag(sk, SOCK_DONE)) ret = -ENOTCONN;
        break;
      }
      if (!timeo) {
        ret = -EAGAIN;
        break;
      }
      sk_wait_data(sk, &timeo, nullptr);
      if (signal_pending(current)) {
        ret = sock_intr_errno(timeo);
        break;
      }
      continue;
    }
    len -= (size_t)ret;
    spliced += ret;
    if (!timeo) break;
    // Releasing the lock lets the backlog be processed, so the next round may find new data
    // without sleeping.
    release_sock(sk);
    lock_sock(sk);
    if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current))
      break;
  }
  release_sock(sk);
  return spliced ? spliced : ret;
}

unsigned int tcp_poll(file *f, socket *so, poll_table *wait) {
  sock *sk = so->sk;
  tcp_sock *tp = tcp_sk(sk);
  poll_wait(f, sk_sleep(sk), wait);

  // No socket lock is taken here, so the state is read once and the tests below agree on it.
  u8 state = sk->sk_state;
  if (state == TCP_LISTEN) return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : POLLIN | POLLRDNORM;

  unsigned mask = 0;
  if (sk->sk_shutdown == SHUTDOWN_MASK || state == TCP_CLOSE) mask |= POLLHUP;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLIN | POLLRDNORM | 0x2000;

  if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_rsk)) {
    int target = sk->sk_rcvlowat ? sk->sk_rcvlowat : 1;
    // An urgent byte at the cursor is not ordinary data, so one more byte is needed: alone in the
    // queue, it does not make the socket readable.
    if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data) target++;
    if ((int)(tp->rcv_nxt - tp->copied_seq) >= target) mask |= POLLIN | POLLRDNORM;

    if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
      auto writable = [sk] {
        // Free space must be at least half of what is queued: a limit of 90000 with 60000 queued
        // just passes, 30000 against 30000.
        return sk->sk_sndbuf - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2 && sk_stream_memory_free(sk);
      };
      if (writable()) {
        mask |= POLLOUT | POLLWRNORM;
      } else {
        // Ask for a wake-up, then look again: the space may have come
        // between the test and the flags.
        __atomic_fetch_or(&sk->sk_wq->flags, 1ul << SOCK_ASYNC_NOSPACE, __ATOMIC_RELAXED);
        __atomic_fetch_or(&so->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (writable()) mask |= POLLOUT | POLLWRNORM;
      }
    } else {
      // After a send shutdown a write fails at once rather than blocking, so the socket counts as
      // writable.
      mask |= POLLOUT | POLLWRNORM;
    }
    if (tp->urg_data & TCP_URG_VALID) mask |= POLLPRI;
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue)) mask |= POLLERR;
  return mask;
}

int tcp_ioctl(sock *sk, int cmd, unsigned long arg) {
  tcp_sock *tp = tcp_sk(sk);
  int answ;
  switch ((unsigned)cmd) {
    case SIOCINQ: {
      if (sk->sk_state == TCP_LISTEN) return -EINVAL;
      bool slow = lock_sock_fast(sk);
      if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        answ = 0;
      } else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
                 !before(tp->urg_seq, tp->rcv_nxt)) {
        answ = (int)(tp->rcv_nxt - tp->copied_seq);
        // The FIN takes a sequence number but is no byte to read.
        if (answ && sock_flag(sk, SOCK_DONE)) answ--;
      } else {
        // Counts up to the urgent mark, where a read would stop: `copied_seq` 1000, mark 1040 and
        // `rcv_nxt` 1100 give 40, not 100.
        answ = (int)(tp->urg_seq - tp->copied_seq);
      }
      unlock_sock_fast(sk, slow);
      break;
    }
    case SIOCATMARK:
      answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
      break;
    case SIOCOUTQ:
    case SIOCOUTQNSD:
      if (sk->sk_state == TCP_LISTEN) return -EINVAL;
      // Before the handshake completes, the SYN's own sequence number would show up as a queued
      // byte. Later, SIOCOUTQ counts from the first unacknowledged byte and SIOCOUTQNSD from the
      // first unsent one.
      if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
        answ = 0;
      else
        answ = (int)(tp->write_seq - ((unsigned)cmd == SIOCOUTQ ? tp->snd_una : tp->snd_nxt));
      break;
    default:
      return -ENOIOCTLCMD;
  }
  return copy_to_user((u32)arg, &answ, sizeof answ) ? -EFAULT : 0;
}
