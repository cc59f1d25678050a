// Waits of connection-oriented senders: for the connection, for send
// memory and for a closing socket; the stream write-space callback; the
// queues of a dying stream socket; and a send error's final form.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/poll.h>
#include <veska/prandom.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/sock.h>

namespace {
// The socket lock is dropped for the sleep so that others can change the state being waited for,
// and callers must test it again afterwards. They call prepare_to_wait() first, so a wake-up that
// comes during release_sock() makes schedule_timeout() return early instead of being lost. Returns
// the ticks left.
long wait_released(sock *sk, long timeo) {
  release_sock(sk);
  timeo = schedule_timeout(timeo);
  lock_sock(sk);
  return timeo;
}
}  // namespace

int sk_stream_wait_connect(sock *sk, long *timeo_p) {
  for (;;) {
    if (sk->sk_err) return sock_error(sk);
    // TCP_ESTABLISHED on entry gets -EPIPE too; success is reported only after a wait, by the test
    // at the end of the loop.
    if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV) return -EPIPE;
    if (!*timeo_p) return -EAGAIN;
    if (signal_pending(current)) return sock_intr_errno(*timeo_p);
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sk->sk_write_pending++;
    if (!(sk->sk_err || (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV)))
      *timeo_p = wait_released(sk, *timeo_p);
    sk->sk_write_pending--;
    finish_wait(sk_sleep(sk), &wait);
    if (!sk->sk_err && (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_CLOSE_WAIT)) return 0;
  }
}

int sk_stream_wait_memory(sock *sk, long *timeo_p) {
  long vm_wait = 0;
  long current_timeo = *timeo_p;
  bool noblock = *timeo_p == 0;
  // With send memory already free on entry, the first sleep is a random 2 to 21 ticks rather than
  // the caller's whole timeout.
  if (sk_stream_memory_free(sk)) current_timeo = vm_wait = (long)(prandom_u32() % 20) + 2;
  int err = 0;
  for (;;) {
    __atomic_fetch_or(&sk->sk_wq->flags, 1ul << SOCK_ASYNC_NOSPACE, __ATOMIC_RELAXED);
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
      err = -EPIPE;
      break;
    }
    if (!*timeo_p) {
      if (noblock) __atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
      err = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      err = sock_intr_errno(*timeo_p);
      break;
    }
    __atomic_fetch_and(&sk->sk_wq->flags, ~(1ul << SOCK_ASYNC_NOSPACE), __ATOMIC_RELAXED);
    if (sk_stream_memory_free(sk) && !vm_wait) break;
    __atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sk->sk_write_pending++;
    current_timeo = wait_released(sk, current_timeo);
    sk->sk_write_pending--;
    finish_wait(sk_sleep(sk), &wait);
    if (vm_wait) {
      // Charges this first sleep to the caller's timeout: with vm_wait 10 and 4 ticks left, 6 were
      // slept, so a timeout of 100 becomes 94. An endless timeout stays endless.
      vm_wait -= current_timeo;
      current_timeo = *timeo_p;
      if (current_timeo != MAX_SCHEDULE_TIMEOUT_TICKS && (current_timeo -= vm_wait) < 0) current_timeo = 0;
      vm_wait = 0;
    }
    *timeo_p = current_timeo;
  }
  return err;
}

void sk_stream_wait_close(sock *sk, long timeo) {
  auto closing = [](const sock *s) {
    return s->sk_state == TCP_FIN_WAIT1 || s->sk_state == TCP_CLOSING || s->sk_state == TCP_LAST_ACK;
  };
  // A used-up timeout, a signal or a change to another state ends the wait, and the caller is not
  // told which.
  while (timeo > 0 && closing(sk) && !signal_pending(current)) {
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    timeo = wait_released(sk, timeo);
    finish_wait(sk_sleep(sk), &wait);
  }
}

void sk_stream_write_space(sock *sk) {
  socket *sock = sk->sk_socket;
  int space = sk->sk_sndbuf - sk->sk_wmem_queued;
  // Writers are woken only when the free space is at least half of what is queued: with sk_sndbuf
  // 9000, from 6000 queued downwards. This avoids a wake-up for every small release.
  if (space >= (sk->sk_wmem_queued >> 1) && sk_stream_memory_free(sk) && sock) {
    __atomic_fetch_and(&sock->flags, ~(1ul << SOCK_NOSPACE), __ATOMIC_RELAXED);
    rcu_read_guard g;
    socket_wait *wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait)) wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
    if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN)) (void)sock_wake_async(wq, SOCK_WAKE_SPACE, 2);
  }
}

void sk_stream_kill_queues(sock *sk) {
  skb_queue_purge(&sk->sk_receive_queue);
  skb_queue_purge(&sk->sk_error_queue);
  WARN_ON_AT(!skb_queue_empty(&sk->sk_write_queue), "net/core/stream", __LINE__);
  // Must follow the purges, which can give memory back to the socket; the warnings below expect
  // both counters to be zero.
  if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM) __sk_mem_reclaim(sk, sk->sk_forward_alloc);
  WARN_ON_AT(sk->sk_wmem_queued, "net/core/stream", __LINE__);
  WARN_ON_AT(sk->sk_forward_alloc, "net/core/stream", __LINE__);
}

int sk_stream_error(sock *sk, int flags, int err) {
  if (err == -EPIPE) {
    // A pending socket error says more than -EPIPE and is returned without SIGPIPE; sock_error()
    // also clears it.
    int pending = sock_error(sk);
    if (pending && pending != -EPIPE) return pending;
    err = -EPIPE;
  }
  if (err == -EPIPE && !(flags & (int)MSG_NOSIGNAL)) send_sig(SIGPIPE, current, 0);
  return err;
}
