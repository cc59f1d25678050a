// Local stream sockets: sending in buffers of bounded size, page sending
// onto the peer's tail buffer, and the one reader loop behind receive and
// splice, which never glues the bytes of two writers together.
#include <veska/af_unix.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/mm.h>
#include <veska/pid.h>
#include <veska/poll.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/splice.h>

namespace {

constexpr unsigned UNIX_STREAM_SKB_MAX = 36672;
constexpr unsigned UNIX_STREAM_HEAD = 3904;
constexpr unsigned long POLLRDHUP_BIT = 0x2000;

// No identity and no descriptors, each field stored: an initialiser
// would copy the record from a constant, a load and a store a word.
__always_inline void scm_record_clear(scm_record *scm) {
  scm->pid_ = nullptr;
  scm->fp = nullptr;
  scm->creds.pid = 0;
  scm->creds.uid = 0xffffffffu;
  scm->creds.gid = 0xffffffffu;
}

unsigned unix_skb_len(const skbuff *skb) { return skb->len - UNIXCB(skb)->consumed; }

bool unix_skb_creds_eq(const skbuff *skb, const scm_record *scm) {
  return UNIXCB(skb)->pid_ == scm->pid_ && UNIXCB(skb)->uid == scm->creds.uid &&
         UNIXCB(skb)->gid == scm->creds.gid;
}

skbuff *skb_peek_tail(skb_queue *q) {
  skbuff *t = q->prev;
  return t == (skbuff *)q ? nullptr : t;
}

skbuff *skb_peek_next_in(skbuff *skb, skb_queue *q) {
  skbuff *n = skb->next;
  return n == (skbuff *)q ? nullptr : n;
}

int sk_peek_offset(const sock *sk, int flags) {
  return ((flags & MSG_PEEK) && sk->sk_peek_off >= 0) ? sk->sk_peek_off : 0;
}
void sk_peek_offset_bwd(sock *sk, int val) {
  if (sk->sk_peek_off >= 0) sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}
void sk_peek_offset_fwd(sock *sk, int val) {
  if (sk->sk_peek_off >= 0) sk->sk_peek_off += val;
}

// A reader waits for data, errors and shutdown: the write-space wake-ups
// its own sent buffers cause on the same queue as they are consumed would
// only make it look again for nothing.
int unix_reader_wake(wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  unsigned long bits = (unsigned long)key;
  if (bits && !(bits & (POLLIN | POLLERR | POLLHUP | POLLRDHUP_BIT))) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

// Sleeps until the queue's tail changes, the last buffer grew, an error or
// shutdown arrives, a signal is pending or the time runs out.
__always_inline long unix_stream_data_wait(sock *sk, long timeo, const skbuff *last, unsigned last_len) {
  DEFINE_WAIT_FUNC(wait, unix_reader_wake);
  for (;;) {
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    skbuff *tail =
        sk->sk_receive_queue.prev == (skbuff *)&sk->sk_receive_queue ? nullptr : sk->sk_receive_queue.prev;
    if (tail != last || (tail && tail->len != last_len) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
        signal_pending(current) || !timeo)
      break;
    __atomic_fetch_or(&sk->sk_wq->flags, 1ul << SOCK_ASYNC_WAITDATA, __ATOMIC_RELAXED);
    timeo = schedule_timeout(timeo);
    if (sock_flag(sk, SOCK_DEAD)) break;
    __atomic_fetch_and(&sk->sk_wq->flags, ~(1ul << SOCK_ASYNC_WAITDATA), __ATOMIC_RELAXED);
  }
  finish_wait(sk_sleep(sk), &wait);
  return timeo;
}

// The bytes of a buffer from `off` on into the reader's message: within
// the head, one copy without the fragments' walk; a short copy counts as
// a fault only while the reader's buffers have room left.
__always_inline int unix_copy_to_msg(const skbuff *skb, int off, sock_msg *m, int len) {
  if ((unsigned)(off + len) <= skb_headlen(skb)) [[likely]] {
    size_t n = copy_to_iter(skb->data + off, (size_t)len, &m->msg_iter);
    return n == (size_t)len || !iov_iter_count(&m->msg_iter) ? 0 : -EFAULT;
  }
  return skb_copy_datagram_msg(skb, off, m, len);
}

// The splice actor lets the reader's mutex go while the pipe waits for
// room; a receive keeps it across the copy.
int unix_stream_splice_actor(skbuff *skb, int skip, int chunk, socket *so, pipe_info *pipe, unsigned splice_flags);

// The one reader loop of receive (m) and splice (pipe). Built into each: a
// receive copies to the message by a direct call.
template <bool Splice>
__always_inline int unix_stream_read_common(socket *so, sock_msg *m, pipe_info *pipe, size_t size, int flags,
                                            unsigned splice_flags) {
  sock *sk = so->sk;
  unix_sock *u = unix_sk(sk);
  int copied = 0, err = 0, skip;
  bool check_creds = false, name_copied = false;
  scm_record scm;
  scm_record_clear(&scm);
  long timeo;
  int target;

  if (sk->sk_state != TCP_ESTABLISHED) return -EINVAL;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  target = (flags & MSG_WAITALL) ? (int)size : (int)min((size_t)sk->sk_rcvlowat, size);
  if (target < 1) target = 1;
  timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

  mutex_lock(&u->iolock);
  skip = sk_peek_offset(sk, flags);
  if (skip < 0) skip = 0;
  do {
    skbuff *skb, *last;
    unsigned last_len;
  redo:
    if (sock_flag(sk, SOCK_DEAD)) {
      err = -ECONNRESET;
      goto unlock;
    }
    last = skb = skb_peek(&sk->sk_receive_queue);
    last_len = last ? last->len : 0;
  again:
    if (!skb) {
      u->recursion_level = 0;
      if (copied >= target) goto unlock;
      err = sock_error(sk);
      if (err) goto unlock;
      if (sk->sk_shutdown & RCV_SHUTDOWN) goto unlock;
      if (!timeo) {
        err = -EAGAIN;
        goto unlock;
      }
      mutex_unlock(&u->iolock);
      timeo = unix_stream_data_wait(sk, timeo, last, last_len);
      if (signal_pending(current)) {
        err = sock_intr_errno(timeo);
        unix_scm_release(&scm);
        goto out;
      }
      mutex_lock(&u->iolock);
      goto redo;
    }
    while (skip >= (int)unix_skb_len(skb)) {
      skip -= (int)unix_skb_len(skb);
      last = skb;
      last_len = skb->len;
      skb = skb_peek_next_in(skb, &sk->sk_receive_queue);
      if (!skb) goto again;
    }
    if (check_creds) {
      if (!unix_skb_creds_eq(skb, &scm)) break;
    } else if (unix_passcred(so)) {
      scm.pid_ = get_pid(UNIXCB(skb)->pid_);
      scm.creds.uid = UNIXCB(skb)->uid;
      scm.creds.gid = UNIXCB(skb)->gid;
      check_creds = true;
    }
    if (!Splice && m->msg_name && !name_copied) {
      unix_copy_name_to_msg(m, skb->sk);
      name_copied = true;
    }
    {
      int chunk = (int)min((size_t)(unix_skb_len(skb) - (unsigned)skip), size);
      if constexpr (Splice) {
        // The mutex goes while the pipe waits: a reference keeps the
        // buffer, and one another reader used up meanwhile ends the read.
        (void)skb_get(skb);
        chunk = unix_stream_splice_actor(skb, skip, chunk, so, pipe, splice_flags);
        bool drop_skb = !unix_skb_len(skb);
        consume_skb(skb);
        if (chunk < 0) {
          if (!copied) copied = -EFAULT;
          break;
        }
        copied += chunk;
        size -= (size_t)chunk;
        if (drop_skb) {
          err = 0;
          break;
        }
      } else {
        // Under the mutex nobody else unlinks or consumes the buffer, and
        // only the socket's own release purges its queue.
        if (unix_copy_to_msg(skb, (int)UNIXCB(skb)->consumed + skip, m, chunk)) {
          if (!copied) copied = -EFAULT;
          break;
        }
        copied += chunk;
        size -= (size_t)chunk;
      }
      if (!(flags & MSG_PEEK)) {
        UNIXCB(skb)->consumed += (u32)chunk;
        sk_peek_offset_bwd(sk, chunk);
        if (UNIXCB(skb)->fp) unix_take_passed_fds(&scm, skb);
        if (unix_skb_len(skb)) break;
        skb_unlink(skb, &sk->sk_receive_queue);
        unix_skb_release_read(skb);
        if (scm.fp) break;
      } else {
        if (UNIXCB(skb)->fp) scm.fp = scm_fp_dup(UNIXCB(skb)->fp);
        sk_peek_offset_fwd(sk, chunk);
        if (UNIXCB(skb)->fp) break;
        skip = 0;
        last = skb;
        last_len = skb->len;
        skb = skb_peek_next_in(skb, &sk->sk_receive_queue);
        if (skb) goto again;
        break;
      }
    }
  } while (size);
unlock:
  mutex_unlock(&u->iolock);
  // Without credentials asked for and nothing taken there is nothing to
  // hand over, truncate or let go.
  if (scm.pid_ || scm.fp || unix_passcred(so)) [[unlikely]] {
    if (!Splice)
      unix_deliver_scm(so, m, &scm, flags);
    else
      unix_scm_release(&scm);
  }
out:
  return copied ? copied : err;
}

// The pipe may sleep for room: the reader's mutex is let go meanwhile.
ssize_t unix_splice_to_pipe(sock *sk, pipe_info *pipe, splice_desc *spd) {
  mutex_unlock(&unix_sk(sk)->iolock);
  ssize_t ret = splice_to_pipe(pipe, spd);
  mutex_lock(&unix_sk(sk)->iolock);
  return ret;
}

int unix_stream_splice_actor(skbuff *skb, int skip, int chunk, socket *so, pipe_info *pipe, unsigned splice_flags) {
  return skb_splice_bits(skb, so->sk, UNIXCB(skb)->consumed + (unsigned)skip, pipe, (unsigned)chunk, splice_flags,
                         unix_splice_to_pipe);
}

}  // namespace

int unix_stream_send(socket *so, sock_msg *m, size_t len) {
  sock *sk = so->sk;
  sock *other = nullptr;
  size_t sent = 0;
  int err;
  bool fds_sent = false;
  scm_record scm;
  scm_record_clear(&scm);

  unix_gc_throttle();
  if (m->msg_controllen) {
    err = __scm_send(so, m, &scm);
    if (err < 0) return err;
  }
  err = -EOPNOTSUPP;
  if (m->msg_flags & MSG_OOB) goto out_err;
  if (m->msg_namelen) {
    err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    goto out_err;
  }
  err = -ENOTCONN;
  other = unix_sk(sk)->peer;
  if (!other) goto out_err;
  if (sk->sk_shutdown & SEND_SHUTDOWN) goto pipe_err;

  while (sent < len) {
    unsigned size = (unsigned)(len - sent);
    int half = (sk->sk_sndbuf >> 1) - 64;
    if (half < 0) half = 0;
    size = min(size, (unsigned)half);
    size = min(size, UNIX_STREAM_SKB_MAX);
    unsigned data_len = size > UNIX_STREAM_HEAD ? ((size - UNIX_STREAM_HEAD + 4095) & ~4095u) : 0;
    if (data_len > size) data_len = size;
    skbuff *skb = sock_alloc_send_pskb(sk, size - data_len, data_len, m->msg_flags & MSG_DONTWAIT, &err, 3);
    if (!skb) goto out_err;
    err = unix_creds_to_skb(&scm, skb, !fds_sent);
    if (err < 0) {
      kfree_skb(skb);
      goto out_err;
    }
    int max_level = err + 1;
    fds_sent = true;
    // The head was sized for these bytes: no room test.
    (void)__skb_put(skb, size - data_len);
    skb->data_len = data_len;
    skb->len = size;
    // A linear buffer (the usual small write) is one copy into its head;
    // a short copy with room left in the user's buffers is a fault.
    if (!data_len) [[likely]]
      err = copy_from_iter(skb->data, size, &m->msg_iter) == size || !iov_iter_count(&m->msg_iter) ? 0 : -EFAULT;
    else
      err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, (int)size);
    if (err) {
      kfree_skb(skb);
      goto out_err;
    }
    if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
      kfree_skb(skb);
      goto pipe_err;
    }
    unix_attach_sender_creds(skb, sk, other);
    skb_queue_tail(&other->sk_receive_queue, skb);
    if (max_level > unix_sk(other)->recursion_level) unix_sk(other)->recursion_level = (u8)max_level;
    other->sk_data_ready(other);
    sent += size;
  }
  unix_scm_release(&scm);
  return (int)sent;

pipe_err:
  if (!sent && !(m->msg_flags & MSG_NOSIGNAL)) (void)send_sig(SIGPIPE, current, 0);
  err = -EPIPE;
out_err:
  unix_scm_release(&scm);
  return sent ? (int)sent : err;
}

int unix_stream_recv(socket *so, sock_msg *m, size_t size, int flags) {
  return unix_stream_read_common<false>(so, m, nullptr, size, flags, 0);
}

ssize_t unix_stream_splice(socket *so, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags) {
  if (ppos && *ppos) return -ESPIPE;
  int rflags = 0;
  if ((so->filp && (so->filp->f_flags & O_NONBLOCK)) || (flags & 2)) rflags = MSG_DONTWAIT;
  return unix_stream_read_common<true>(so, nullptr, pipe, len, rflags, flags);
}

ssize_t unix_stream_send_page(socket *so, page *pg, int offset, size_t size, int flags) {
  sock *sk = so->sk, *other;
  skbuff *skb, *newskb = nullptr, *tail = nullptr;
  int err;
  bool init_scm = true;
  scm_record scm = {nullptr, nullptr, {0, 0xffffffffu, 0xffffffffu}};

  if (flags & MSG_OOB) return -EOPNOTSUPP;
  other = unix_sk(sk)->peer;
  if (!other || sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
  if (false) {
  alloc_skb:
    mutex_unlock(&unix_sk(other)->iolock);
    newskb = sock_alloc_send_pskb(sk, 0, 0, flags & MSG_DONTWAIT, &err, 0);
    if (!newskb) goto err;
  }
  err = mutex_lock_interruptible(&unix_sk(other)->iolock);
  if (err) {
    err = (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
    goto err;
  }
  if (sk->sk_shutdown & SEND_SHUTDOWN) {
    err = -EPIPE;
    goto err_unlock;
  }
  if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
    err = -EPIPE;
    goto err_unlock;
  }
  if (init_scm) {
    if (unix_passcred(so) || !other->sk_socket || unix_passcred(other->sk_socket)) {
      const cred *c = current_cred();
      scm.pid_ = get_pid(task_pid(current->group_leader));
      scm.creds.uid = c->uid;
      scm.creds.gid = c->gid;
    }
    init_scm = false;
  }
  skb = skb_peek_tail(&other->sk_receive_queue);
  if (tail && tail == skb) {
    skb = newskb;
  } else if (!skb || !unix_skb_creds_eq(skb, &scm)) {
    if (newskb) {
      skb = newskb;
    } else {
      tail = skb;
      goto alloc_skb;
    }
  } else if (newskb) {
    // A matching tail turned up after all: the spare buffer goes.
    consume_skb(newskb);
    newskb = nullptr;
  }
  if (skb_append_pagefrags(skb, pg, offset, size)) {
    tail = skb;
    goto alloc_skb;
  }
  skb->len += (u32)size;
  skb->data_len += (u32)size;
  skb->truesize += (u32)size;
  __atomic_fetch_add(&sk->sk_wmem_alloc, (int)size, __ATOMIC_RELAXED);
  if (newskb) {
    err = unix_creds_to_skb(&scm, skb, false);
    if (err) goto err_unlock;
    skb_queue_tail(&other->sk_receive_queue, newskb);
  }
  mutex_unlock(&unix_sk(other)->iolock);
  other->sk_data_ready(other);
  unix_scm_release(&scm);
  return (ssize_t)size;

err_unlock:
  mutex_unlock(&unix_sk(other)->iolock);
err:
  kfree_skb(newskb);
  if (err == -EPIPE && !(flags & MSG_NOSIGNAL)) (void)send_sig(SIGPIPE, current, 0);
  unix_scm_release(&scm);
  return err;
}
