// Local sockets, the message side: credentials and descriptors carried by
// queued buffers, datagram and sequenced-packet send and receive with the
// receive-queue flow control, poll, the queue ioctls and the peek offset.
#include <mips/uaccess.h>
#include <veska/af_unix.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/pid.h>
#include <veska/poll.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/tcp_socket.h>
#include <veska/timekeeping.h>

namespace {

// Moves messages between local sockets. A send builds a buffer, attaches credentials and
// descriptors, finds the receiver, waits or gives up when its queue is full, then queues the
// buffer and wakes the reader. A receive takes or peeks a buffer under iolock, copies it out,
// hands over what it carried and wakes blocked senders. Descriptors are counted in flight from
// unix_attach_fds until unix_take_passed_fds, and the collector's counts depend on that pairing.
// Poll and send share the peer wake entry, through which a full receiver's next read reaches the
// sender's own waiters.
constexpr unsigned POLLRDHUP = 0x2000;
constexpr int POLL_OUT_CODE = 0x20002;
constexpr int UNIX_MAX_RECURSION = 4;
constexpr unsigned UNIX_DGRAM_HEAD_MAX = 16192;
constexpr unsigned UNIX_SKB_FRAGS_SZ = MAX_SKB_FRAGS * 4096;

// Rounds up to whole 4096-byte pages: 3808 gives 4096, and 4096 stays 4096.
unsigned page_round(unsigned n) { return (n + 4095) & ~4095u; }


// A negative sk_peek_off means the offset is off, so peeks start at 0. Plain reads start at 0
// whatever it holds.
int sk_peek_offset(const sock *sk, int flags) {
  return ((flags & MSG_PEEK) && sk->sk_peek_off >= 0) ? sk->sk_peek_off : 0;
}
// Data leaving the front of the queue shifts the offset back, stopping at 0: with offset 100,
// taking 40 bytes leaves 60 and taking 150 leaves 0.
void sk_peek_offset_bwd(sock *sk, int val) {
  if (sk->sk_peek_off >= 0) sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}
void sk_peek_offset_fwd(sock *sk, int val) {
  if (sk->sk_peek_off >= 0) sk->sk_peek_off += val;
}

// A socket has one wake entry, so it can wait on one peer at a time. False means it was already
// queued, perhaps by an earlier call, and the caller must not take it off as its own.
bool unix_peer_wake_connect(sock *sk, sock *other) {
  unix_sock *u = unix_sk(sk);
  if (u->peer_wake_on) return false;
  u->peer_wake_on = other;
  __add_wait_queue(&unix_sk(other)->peer_wq.wait, &u->peer_wake);
  return true;
}

// Does nothing unless the entry waits on this very peer, so a registration on another one
// survives.
void unix_peer_wake_disconnect(sock *sk, sock *other) {
  unix_sock *u = unix_sk(sk);
  if (u->peer_wake_on != other) return;
  list_del_init(&u->peer_wake.link);
  u->peer_wake_on = nullptr;
}

}  // namespace

// --- credentials and descriptors of a buffer -----------------------------------

void unix_take_passed_fds(scm_record *scm, skbuff *skb) {
  // The buffer must carry a list. Ownership of it moves to scm, and clearing fp keeps the buffer's
  // release from unmarking the same files twice. The files stay referenced through scm while their
  // in-flight counts drop.
  scm_file_list *fpl = UNIXCB(skb)->fp;
  scm->fp = fpl;
  UNIXCB(skb)->fp = nullptr;
  for (int i = fpl->count - 1; i >= 0; i--) unix_unmark_inflight(fpl->user, fpl->fp[i]);
}

namespace {
// The sender's identity and descriptors a buffer still carries, let go.
noinline void unix_skb_release_scm(skbuff *skb) {
  // Pid and list are moved into a temporary record and cleared in the buffer, so one release call
  // drops both and a second pass over the buffer would find nothing.
  scm_record scm = {};
  scm.pid_ = UNIXCB(skb)->pid_;
  UNIXCB(skb)->pid_ = nullptr;
  if (UNIXCB(skb)->fp) unix_take_passed_fds(&scm, skb);
  unix_scm_release(&scm);
}
}  // namespace

namespace {

// The send room a buffer held, given back to its sender: the general
// release less its two calls through pointers, since a local socket never
// queues its sent buffers and always has the write-space wake-up below.
// The bias unit stays held across the wake-up so the socket cannot go.
__always_inline void unix_wfree(skbuff *skb) {
  sock *sk = skb->sk;
  // All but one unit goes back before the wake-up, because the writability test there reads this
  // counter. For a truesize of 768, 767 are subtracted here and the last one by sock_wmem_put.
  __atomic_sub_fetch(&sk->sk_wmem_alloc, (int)skb->truesize - 1, __ATOMIC_RELAXED);
  unix_write_space_wakeup(sk);
  sock_wmem_put(sk, 1);
}

__always_inline void unix_skb_release_owner(skbuff *skb) {
  // A buffer without either, as a stream's are when nobody asks for
  // credentials, has only its send room to give back.
  if (UNIXCB(skb)->pid_ || UNIXCB(skb)->fp) [[unlikely]] unix_skb_release_scm(skb);
  unix_wfree(skb);
}

}  // namespace

// unix_skb_release_read recognises a local socket's buffer by this function's address, so a buffer
// with another destructor takes the ordinary kfree_skb path there.
void unix_skb_destructor(skbuff *skb) { unix_skb_release_owner(skb); }

// A stream reader's buffer, used up and unlinked: the queue's reference is
// the last one, so what the destructor gives back is given back here, by a
// direct call, and the buffer itself takes the release's path for buffers
// without attached state.
void unix_skb_release_read(skbuff *skb) {
  // With another holder still around, the destructor must wait for that holder's release, so the
  // shortcut needs a count of exactly 1. The pointer is cleared first, otherwise kfree_skb would
  // run it again and return the send room twice.
  if (__atomic_load_n(&skb->users, __ATOMIC_RELAXED) == 1 && skb->destructor == unix_skb_destructor) [[likely]] {
    skb->destructor = nullptr;
    unix_skb_release_owner(skb);
  }
  [[clang::musttail]] return kfree_skb(skb);
}

// Gives the buffer its own copy of the descriptor list and marks it in flight. Returns the highest
// recursion level among the carried sockets, or a negative error, in which case nothing has been
// marked.
int unix_attach_fds(scm_record *scm, skbuff *skb) {
  scm_file_list *fpl = scm->fp;
  uid_record *user = fpl->user;
  // The count is compared before this message is added, so one message can overshoot: with a limit
  // of 1024 and 1020 in flight, ten more files pass and bring it to 1030, and the next attempt is
  // refused without one of the two capabilities.
  if ((unsigned long)__atomic_load_n(&user->unix_inflight, __ATOMIC_RELAXED) >
          current->signal->rlim[RLIMIT_NOFILE].rlim_cur &&
      !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
    return -ETOOMANYREFS;
  // Sockets carried inside sockets are limited in depth. A carried socket at level 4 still passes;
  // one at level 5 is refused. Files that are not local sockets leave the level at 0.
  int max_level = 0;
  for (int i = fpl->count - 1; i >= 0; i--) {
    sock *s = unix_socket_of_file(fpl->fp[i]);
    if (s && unix_sk(s)->recursion_level > max_level) max_level = unix_sk(s)->recursion_level;
  }
  if (max_level > UNIX_MAX_RECURSION) return -ETOOMANYREFS;
  // The caller's record keeps its own list and releases it when the send ends, so the buffer needs
  // a separate one that lives as long as it is queued.
  scm_file_list *held = scm_fp_dup(fpl);
  if (!held) return -ENOMEM;
  UNIXCB(skb)->fp = held;
  // What the buffer holds is what its release unmarks: mark that list.
  for (int i = held->count - 1; i >= 0; i--) unix_mark_inflight(held->user, held->fp[i]);
  return max_level;
}

void unix_record_sender_creds(skbuff *skb) {
  const cred *c = current_cred();
  // The pid is that of the thread group's leader, so any thread of a process reports the same one.
  // The buffer owns this reference until unix_skb_release_scm drops it.
  UNIXCB(skb)->pid_ = get_pid(task_pid(current->group_leader));
  UNIXCB(skb)->uid = c->uid;
  UNIXCB(skb)->gid = c->gid;
}

void unix_copy_name_to_msg(sock_msg *m, sock *sk) {
  // The acquire load makes the name and length behind the pointer visible before they are read. A
  // sender without a name yields length 0.
  unix_address *addr = __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);
  m->msg_namelen = 0;
  if (!addr) return;
  m->msg_namelen = addr->len;
  memcpy(m->msg_name, addr->name, (size_t)addr->len);
}

// Hands a receive's credentials and descriptors to the caller.
void unix_deliver_scm(socket *so, sock_msg *m, scm_record *scm, int) {
  // Without a control buffer nothing can be delivered: the caller sees MSG_CTRUNC if there was
  // something to report, and the record is released here.
  bool passcred = unix_passcred(so);
  if (!m->msg_control_user) {
    if (passcred || scm->fp) m->msg_flags |= MSG_CTRUNC;
    unix_scm_release(scm);
    return;
  }
  if (passcred) {
    ucred c;
    c.pid = pid_vnr(scm->pid_);
    // An id of all ones, the value a send's record starts with, means no known id and is reported
    // as the overflow id.
    c.uid = scm->creds.uid == 0xffffffffu ? (u32)overflowuid : scm->creds.uid;
    c.gid = scm->creds.gid == 0xffffffffu ? (u32)overflowgid : scm->creds.gid;
    (void)put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof c, &c);
  }
  // The number has been copied out by now, so the record's pid reference can go. Descriptors are
  // handled last, by scm_detach_fds.
  if (scm->pid_) {
    put_pid(scm->pid_);
    scm->pid_ = nullptr;
  }
  if (scm->fp) scm_detach_fds(m, scm);
}

// --- flow control --------------------------------------------------------------

bool unix_sock_writable(const sock *sk) {
  return sk->sk_state != TCP_LISTEN &&
         (__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) << 2) <= sk->sk_sndbuf;
}

// Runs on a buffer's release but wakes nobody until usage has fallen to the quarter mark, so
// writers are not woken for room that poll would not report.
void unix_write_space_wakeup(sock *sk) {
  if (!unix_sock_writable(sk)) return;
  socket_wait *wq = sk->sk_wq;
  if (wq && waitqueue_active(&wq->wait))
    wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
  if (wq && sock_flag(sk, SOCK_FASYNC)) (void)sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT_CODE);
}

// A datagram sender's entry on a full receiver's peer wait queue: the
// receiver's next read wakes the sender's own waiters (poll, blocked send).
int unix_peer_space_relay(wait_queue_entry *q, unsigned, int, void *key) {
  // The entry removes itself and clears peer_wake_on, so it fires once; a sender that finds the
  // queue full again has to arm it anew. The key is passed on so that pollers can filter by event.
  unix_sock *u = container_of(q, unix_sock, peer_wake);
  list_del_init(&q->link);
  u->peer_wake_on = nullptr;
  socket_wait *wq = u->sk.sk_wq;
  if (wq && waitqueue_active(&wq->wait)) __wake_up(&wq->wait, WAKE_INTERRUPTIBLE, 1, key);
  return 0;
}

// For a peer that has died: no read there will relay a wake-up any more, so the sender's waiters
// are woken directly to notice the change.
void unix_peer_wake_cancel(sock *sk, sock *other) {
  unix_peer_wake_disconnect(sk, other);
  socket_wait *wq = sk->sk_wq;
  if (wq && waitqueue_active(&wq->wait))
    wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
}

// Returns 1 if the receiver is still full, with the entry left queued. Registering comes before
// the test: a read that makes room in between then finds the entry, whereas the reverse order
// could lose that wake-up. If there is room, only an entry added by this call is removed.
int unix_peer_wake_arm(sock *sk, sock *other) {
  bool connected = unix_peer_wake_connect(sk, other);
  if (unix_recvq_full(other)) return 1;
  if (connected) unix_peer_wake_disconnect(sk, other);
  return 0;
}

// --- datagrams -----------------------------------------------------------------

int unix_dgram_send(socket *so, sock_msg *m, size_t len) {
  sock *sk = so->sk;
  unix_sock *u = unix_sk(sk);
  auto *sunaddr = (sockaddr_un *)m->msg_name;
  sock *other = nullptr;
  skbuff *skb = nullptr;
  int namelen = 0, max_level, err;
  unsigned hash = 0, data_len = 0;
  long timeo;
  bool rechecked = false;
  scm_record scm = {nullptr, nullptr, {0, 0xffffffffu, 0xffffffffu}};

  unix_gc_throttle();
  if (m->msg_controllen) {
    err = __scm_send(so, m, &scm);
    if (err < 0) return err;
  }
  err = -EOPNOTSUPP;
  if (m->msg_flags & MSG_OOB) goto out;
  if (m->msg_namelen) {
    err = unix_check_name(sunaddr, m->msg_namelen, &hash);
    if (err < 0) goto out;
    namelen = err;
  } else {
    sunaddr = nullptr;
    err = -ENOTCONN;
    other = unix_peer_get(sk);
    if (!other) goto out;
  }
  if (unix_passcred(so) && !u->addr) {
    err = unix_auto_bind(so);
    if (err) goto out;
  }
  err = -EMSGSIZE;
  if (len > (size_t)sk->sk_sndbuf - 32) goto out;
  // Large messages are split into a linear head and whole pages: for 20000 bytes, 3808 exceed the
  // head limit and round up to 4096 in pages, leaving 15904 in the head. Rounding adds at most
  // 4095, so the head cannot go negative.
  if (len > UNIX_DGRAM_HEAD_MAX)
    data_len = page_round(min((unsigned)len - UNIX_DGRAM_HEAD_MAX, UNIX_SKB_FRAGS_SZ));
  skb = sock_alloc_send_pskb(sk, len - data_len, data_len, m->msg_flags & MSG_DONTWAIT, &err, 3);
  if (!skb) goto out;
  err = unix_creds_to_skb(&scm, skb, true);
  if (err < 0) goto out_free;
  // One more than the returned level, since the receiver sits one step above whatever the message
  // carries.
  max_level = err + 1;
  (void)skb_put(skb, (unsigned)len - data_len);
  skb->data_len = data_len;
  skb->len = (u32)len;
  err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, (int)len);
  if (err) goto out_free;
  timeo = sock_sndtimeo(sk, m->msg_flags & MSG_DONTWAIT);

restart:
  // Reached again after a wait or a dead receiver. A receiver still held is reused; one found by
  // name is looked up afresh, while a connected one that died cannot be replaced.
  if (!other) {
    err = -ECONNRESET;
    if (!sunaddr) goto out_free;
    other = unix_lookup_peer(sock_net_of(sk), sunaddr, namelen, sk->sk_type, hash, &err);
    if (!other) goto out_free;
  }
  if (sk_filter_trim_cap(other, skb, 1)) {
    // A filter's refusal looks like a delivery to the sender.
    err = (int)len;
    goto out_free;
  }
restart_locked:
  err = -EPERM;
  // A receiver connected to some other socket accepts messages from that socket only.
  if (unix_sk(other)->peer && unix_sk(other)->peer != sk) goto out_free;
  if (sock_flag(other, SOCK_DEAD)) {
    // This drops the send's own reference. If other was also the connected peer, u->peer still
    // holds a second one, which keeps it valid through the teardown and is dropped after it. A
    // receiver found by name is simply looked up again.
    sock_put(other);
    if (u->peer == other) {
      u->peer = nullptr;
      unix_peer_wake_cancel(sk, other);
      unix_dgram_lost_peer(sk, other);
      sock_put(other);
      other = nullptr;
      err = -ECONNREFUSED;
      goto out_free;
    }
    other = nullptr;
    goto restart;
  }
  err = -EPIPE;
  if (other->sk_shutdown & RCV_SHUTDOWN) goto out_free;
  // A full queue holds back neither a socket sending to itself nor a pair connected to each other;
  // for those, the send buffer is the limit.
  if (other != sk && unix_sk(other)->peer != sk && unix_recvq_full(other)) {
    if (timeo) {
      // After the wait everything is checked again from restart, as the receiver may have died or
      // filled up meanwhile. An expired timeout is 0 by then, so a queue still full leads to
      // -EAGAIN.
      timeo = unix_wait_for_room(other, timeo);
      err = sock_intr_errno(timeo);
      if (signal_pending(current)) goto out_free;
      goto restart;
    }
    err = -EAGAIN;
    // Only a connected peer gets a wake entry; a receiver given by name just yields -EAGAIN. If
    // arming finds room after all, the checks run once more, and rechecked keeps this from
    // looping.
    if (u->peer != other || rechecked) goto out_free;
    if (unix_peer_wake_arm(sk, other)) goto out_free;
    rechecked = true;
    goto restart_locked;
  }
  // Timestamp and credentials must be in place before queueing: from then on a reader may take and
  // free the buffer, so skb is not touched again.
  if (sock_flag(other, SOCK_RCVTSTAMP)) skb->timestamp = ktime_get_real();
  unix_attach_sender_creds(skb, sk, other);
  skb_queue_tail(&other->sk_receive_queue, skb);
  if (max_level > unix_sk(other)->recursion_level) unix_sk(other)->recursion_level = (u8)max_level;
  other->sk_data_ready(other);
  sock_put(other);
  unix_scm_release(&scm);
  return (int)len;

out_free:
  kfree_skb(skb);
out:
  if (other) sock_put(other);
  unix_scm_release(&scm);
  return err;
}

int unix_seqpacket_send(socket *so, sock_msg *m, size_t len) {
  sock *sk = so->sk;
  int err = sock_error(sk);
  if (err) return err;
  if (sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
  // The address is dropped, so the message goes to the connected peer whatever name the caller
  // passed.
  if (m->msg_namelen) m->msg_namelen = 0;
  return unix_dgram_send(so, m, len);
}

int unix_dgram_recv(socket *so, sock_msg *m, size_t size, int flags) {
  sock *sk = so->sk;
  unix_sock *u = unix_sk(sk);
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  // iolock keeps readers apart, so the peek offset read below still matches the queue when it is
  // moved.
  if (mutex_lock_interruptible(&u->iolock)) return (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
  int skip = sk_peek_offset(sk, flags), peeked, err = 0;
  skbuff *skb = __skb_recv_datagram(sk, (unsigned)flags, &peeked, &skip, &err);
  if (!skb) {
    // For a sequenced-packet socket shut down for receiving, an empty queue is the end of the data
    // and returns 0 rather than an error.
    if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN)) err = 0;
    mutex_unlock(&u->iolock);
    return err;
  }
  wake_up_interruptible_sync_poll(&u->peer_wq.wait, POLLOUT | POLLWRNORM | POLLWRBAND);
  if (m->msg_name) unix_copy_name_to_msg(m, skb->sk);
  // For a 100-byte message peeked at offset 30, 70 bytes remain. With room for 50, 50 are copied
  // and MSG_TRUNC is set; the result is 50, or 70 if the caller passed MSG_TRUNC.
  size_t copy = skb->len - (unsigned)skip;
  if (size < copy) {
    m->msg_flags |= MSG_TRUNC;
    copy = size;
  }
  err = skb_copy_datagram_msg(skb, skip, m, (int)copy);
  if (!err) {
    if (sock_flag(sk, SOCK_RCVTSTAMP)) __sock_recv_timestamp(m, sk, skb);
    // The record takes its own pid reference because the buffer keeps its own and drops it when
    // freed.
    scm_record scm = {get_pid(UNIXCB(skb)->pid_), nullptr, {0, UNIXCB(skb)->uid, UNIXCB(skb)->gid}};
    // A real read moves the descriptors out and ends their time in flight. A peek duplicates the
    // list, so the queued message stays counted and a later read can still deliver it. The offset
    // goes back by the whole length, since unread remainder is discarded with the message.
    if (!(flags & MSG_PEEK)) {
      if (UNIXCB(skb)->fp) unix_take_passed_fds(&scm, skb);
      sk_peek_offset_bwd(sk, (int)skb->len);
    } else {
      sk_peek_offset_fwd(sk, (int)copy);
      if (UNIXCB(skb)->fp) scm.fp = scm_fp_dup(UNIXCB(skb)->fp);
    }
    err = (flags & MSG_TRUNC) ? (int)(skb->len - (unsigned)skip) : (int)copy;
    unix_deliver_scm(so, m, &scm, flags);
  }
  skb_free_datagram(sk, skb);
  mutex_unlock(&u->iolock);
  return err;
}

int unix_seqpacket_recv(socket *so, sock_msg *m, size_t size, int flags) {
  if (so->sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
  return unix_dgram_recv(so, m, size, flags);
}

// --- poll ----------------------------------------------------------------------

unsigned int unix_poll_stream(file *f, socket *so, poll_table *wait) {
  sock *sk = so->sk;
  // Registered before the state is read, so a change right after the tests still wakes the poller.
  poll_wait(f, sk_sleep(sk), wait);
  unsigned mask = 0;
  if (sk->sk_err) mask |= POLLERR;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
  if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
    mask |= POLLHUP;
  if (unix_sock_writable(sk)) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  return mask;
}

unsigned int unix_poll_datagram(file *f, socket *so, poll_table *wait) {
  sock *sk = so->sk;
  poll_wait(f, sk_sleep(sk), wait);
  unsigned mask = 0;
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
    mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (sk->sk_type == SOCK_SEQPACKET && sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
  // A caller not asking for write events stops here, which avoids queueing a wake entry on the
  // peer for nothing.
  if (wait && !(wait->key & (POLLWRBAND | POLLWRNORM | POLLOUT))) return mask;
  bool writable = unix_sock_writable(sk);
  if (writable) {
    sock *other = unix_sk(sk)->peer;
    // Own send room is not enough when the peer's queue is full. Arming both confirms that and
    // makes sure the peer's next read wakes this poller.
    if (other && unix_sk(other)->peer != sk && unix_recvq_full(other) && unix_peer_wake_arm(sk, other))
      writable = false;
  }
  if (writable)
    mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else if (sk->sk_wq)
    __atomic_fetch_or(&sk->sk_wq->flags, 1ul << SOCK_ASYNC_NOSPACE, __ATOMIC_RELAXED);
  return mask;
}

// --- ioctls and the peek offset ------------------------------------------------

int unix_outq_len(sock *sk) { return sk_wmem_alloc_get(sk); }

int unix_inq_len(sock *sk) {
  // A listener's queue holds pending connections rather than data, so there is no byte count to
  // give.
  if (sk->sk_state == TCP_LISTEN) return -EINVAL;
  irq_save_guard g;
  // Stream and sequenced-packet sockets report the sum of unread bytes: buffers of 100 with 30
  // consumed and 50 untouched give 120. Datagram sockets report just the first message, or 0 when
  // empty.
  if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
    int amount = 0;
    skb_queue *q = &sk->sk_receive_queue;
    for (skbuff *skb = q->next; skb != (skbuff *)q; skb = skb->next)
      amount += (int)(skb->len - UNIXCB(skb)->consumed);
    return amount;
  }
  skbuff *skb = skb_peek(&sk->sk_receive_queue);
  return skb ? (int)skb->len : 0;
}

int unix_sock_ioctl(socket *so, unsigned int cmd, unsigned long arg) {
  sock *sk = so->sk;
  int amount;
  switch (cmd) {
    case SIOCOUTQ:
      amount = unix_outq_len(sk);
      break;
    case SIOCINQ:
      amount = unix_inq_len(sk);
      if (amount < 0) return amount;
      break;
    default:
      return -ENOIOCTLCMD;
  }
  s32 v = amount;
  return copy_to_user((u32)arg, &v, sizeof v) ? -EFAULT : 0;
}

int unix_set_peek_offset(sock *sk, int val) {
  unix_sock *u = unix_sk(sk);
  // Taken so that the offset does not change between a receive's reading it and advancing it. A
  // negative value turns the offset off.
  if (mutex_lock_interruptible(&u->iolock)) return -EINTR;
  sk->sk_peek_off = val;
  mutex_unlock(&u->iolock);
  return 0;
}
