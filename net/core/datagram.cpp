// The receive side of message-oriented sockets: waiting for and taking the
// next buffer (with peeking at an offset), freeing it with the socket's
// accounting, the poll mask, and copies between buffers and iterators.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/busy_poll.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/net.h>
#include <veska/netdevice.h>
#include <veska/poll.h>
#include <veska/sched.h>
#include <veska/sock.h>
#include <veska/uio.h>


namespace {

bool connection_based(const sock *sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

int receiver_wake_function(wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  unsigned long bits = (unsigned long)key;
  // Only readable or error events, or events without a key, wake a reader.
  if (bits && !(bits & (POLLIN | POLLERR))) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

int wait_for_more_packets(sock *sk, int *err, long *timeo_p, const skbuff *last) {
  wait_queue_entry wait;
  init_waitqueue_entry(&wait, current);
  wait.wake_fn = receiver_wake_function;
  prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  int error = sock_error(sk);
  if (error) goto out_err;
  if (sk->sk_receive_queue.prev != last) goto out;
  if (sk->sk_shutdown & RCV_SHUTDOWN) goto out_noerr;
  error = -ENOTCONN;
  if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN)) goto out_err;
  if (signal_pending(current)) {
    error = sock_intr_errno(*timeo_p);
    goto out_err;
  }
  *timeo_p = schedule_timeout(*timeo_p);
out:
  finish_wait(sk_sleep(sk), &wait);
  return 0;
out_err:
  *err = error;
  finish_wait(sk_sleep(sk), &wait);
  return 1;
out_noerr:
  *err = 0;
  finish_wait(sk_sleep(sk), &wait);
  return 1;
}

// A buffer others also hold is replaced by its own clone before the first
// peek marks it, so peeking never writes a shared buffer.
skbuff *skb_set_peeked(skbuff *skb) {
  if (skb->peeked) return skb;
  if (!skb_shared(skb)) {
    skb->peeked = 1;
    return skb;
  }
  skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
  if (!nskb) return ERR_PTR(-ENOMEM);
  skb->prev->next = nskb;
  skb->next->prev = nskb;
  nskb->prev = skb->prev;
  nskb->next = skb->next;
  consume_skb(skb);
  nskb->peeked = 1;
  return nskb;
}

}  // namespace

skbuff *__skb_recv_datagram(sock *sk, unsigned flags, int *peeked, int *off, int *err) {
  int error = sock_error(sk);
  if (error) {
    *err = error;
    return nullptr;
  }
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  skbuff *last;
  do {
    int _off = *off;
    skb_queue *queue = &sk->sk_receive_queue;
    last = (skbuff *)queue;
    {
      irq_save_guard g;
      for (skbuff *skb = queue->next; skb != (skbuff *)queue; skb = skb->next) {
        last = skb;
        *peeked = skb->peeked;
        if (flags & MSG_PEEK) {
          if (_off >= (int)skb->len && (skb->len || _off || skb->peeked)) {
            _off -= (int)skb->len;
            continue;
          }
          skb = skb_set_peeked(skb);
          if (IS_ERR(skb)) {
            *err = (int)PTR_ERR(skb);
            return nullptr;
          }
          (void)skb_get(skb);
        } else {
          __skb_unlink(skb, queue);
        }
        *off = _off;
        return skb;
      }
    }
    // Spin on the device for a while; what it brought is taken from the
    // top (the wait below returns at once for a queue that grew). Only new
    // data counts: a peek past everything queued must not spin for ever.
    if (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_DONTWAIT) && sk->sk_receive_queue.prev != last)
      continue;
    error = -EAGAIN;
    if (!timeo) goto no_packet;
  } while (!wait_for_more_packets(sk, &error, &timeo, last));
  *err = error;
  return nullptr;
no_packet:
  *err = error;
  return nullptr;
}

skbuff *skb_recv_datagram(sock *sk, unsigned flags, int noblock, int *err) {
  int peeked, off = 0;
  return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

void skb_free_datagram(sock *sk, skbuff *skb) {
  consume_skb(skb);
  sk_mem_reclaim_partial(sk);
}

void skb_free_datagram_locked(sock *sk, skbuff *skb) {
  if (__atomic_load_n(&skb->users, __ATOMIC_RELAXED) != 1 &&
      __atomic_sub_fetch(&skb->users, 1, __ATOMIC_ACQ_REL) != 0)
    return;
  bool slow = lock_sock_fast(sk);
  skb_orphan(skb);
  sk_mem_reclaim_partial(sk);
  unlock_sock_fast(sk, slow);
  __atomic_store_n(&skb->users, 1, __ATOMIC_RELAXED);
  __kfree_skb(skb);
}

int skb_kill_datagram(sock *sk, skbuff *skb, unsigned flags) {
  int err = 0;
  if (flags & MSG_PEEK) {
    err = -ENOENT;
    bh_guard g;
    if (skb == skb_peek(&sk->sk_receive_queue)) {
      __skb_unlink(skb, &sk->sk_receive_queue);
      __atomic_sub_fetch(&skb->users, 1, __ATOMIC_RELAXED);
      err = 0;
    }
  }
  kfree_skb(skb);
  sk_drops_add(sk);
  sk_mem_reclaim_partial(sk);
  return err;
}

unsigned int datagram_poll(file *f, socket *sock, poll_table *wait) {
  struct sock *sk = sock->sk;
  poll_wait(f, sk_sleep(sk), wait);
  unsigned mask = 0;
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
    mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= 0x2000 | POLLIN | POLLRDNORM;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (connection_based(sk)) {
    if (sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->sk_state == TCP_SYN_SENT) return mask;
  }
  if (sock_writeable(sk))
    mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else
    __atomic_fetch_or(&sk->sk_wq->flags, 1ul << SOCK_ASYNC_NOSPACE, __ATOMIC_RELAXED);
  return mask;
}

// --- copies ------------------------------------------------------------------

namespace {

template <bool ToIter>
int skb_iter_walk(skbuff *skb, int offset, iov_iter *it, int len) {
  int start = (int)skb_headlen(skb);
  int copy = start - offset;
  if (copy > 0) {
    if (copy > len) copy = len;
    size_t n = ToIter ? copy_to_iter(skb->data + offset, (size_t)copy, it)
                      : copy_from_iter(skb->data + offset, (size_t)copy, it);
    if (n != (size_t)copy) goto short_copy;
    if ((len -= copy) == 0) return 0;
    offset += copy;
  }
  for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
    const skb_frag *frag = &skb_shinfo(skb)->frags[i];
    WARN_ON_AT(start > offset + len, "net/core/datagram", __LINE__);
    int end = start + (int)skb_frag_size(frag);
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      size_t n = ToIter ? copy_page_to_iter(frag->page_ref, frag->page_offset + (size_t)(offset - start),
                                            (size_t)copy, it)
                        : copy_page_from_iter(frag->page_ref, frag->page_offset + (size_t)(offset - start),
                                              (size_t)copy, it);
      if (n != (size_t)copy) goto short_copy;
      if (!(len -= copy)) return 0;
      offset += copy;
    }
    start = end;
  }
  for (skbuff *frag_iter = skb_shinfo(skb)->frag_list; frag_iter; frag_iter = frag_iter->next) {
    WARN_ON_AT(start > offset + len, "net/core/datagram", __LINE__);
    int end = start + (int)frag_iter->len;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      if (skb_iter_walk<ToIter>(frag_iter, offset - start, it, copy)) goto fault;
      if ((len -= copy) == 0) return 0;
      offset += copy;
    }
    start = end;
  }
  if (!len) return 0;
fault:
  return -EFAULT;
short_copy:
  // An iterator that has no room left counts as a full copy.
  if (iov_iter_count(it)) goto fault;
  return 0;
}

}  // namespace

// Bytes within the linear part, as a small message's are, are one copy
// without the walk's frame; the result is the walk's.
int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len) {
  if ((unsigned)(offset + len) <= skb_headlen(skb) && offset >= 0 && len > 0) {
    size_t n = copy_to_iter(skb->data + offset, (size_t)len, to);
    return n == (size_t)len || !iov_iter_count(to) ? 0 : -EFAULT;
  }
  [[clang::musttail]] return skb_iter_walk<true>(const_cast<skbuff *>(skb), offset, to, len);
}

int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len) {
  if ((unsigned)(offset + len) <= skb_headlen(skb) && offset >= 0 && len > 0) {
    size_t n = copy_from_iter(skb->data + offset, (size_t)len, from);
    return n == (size_t)len || !iov_iter_count(from) ? 0 : -EFAULT;
  }
  [[clang::musttail]] return skb_iter_walk<false>(skb, offset, from, len);
}

// Lends the iterator's user pages to the buffer as fragments (the linear
// part is copied); the pinned pages count towards the owner's send charge.
int zerocopy_sg_from_iter(skbuff *skb, iov_iter *from) {
  int len = (int)iov_iter_count(from);
  int copy = len < (int)skb_headlen(skb) ? len : (int)skb_headlen(skb);
  if (copy_from_iter(skb->data, (size_t)copy, from) != (size_t)copy) return -EFAULT;
  int frag = skb_shinfo(skb)->nr_frags;
  while (iov_iter_count(from)) {
    if (frag == (int)MAX_SKB_FRAGS) return -EMSGSIZE;
    page *pages[MAX_SKB_FRAGS];
    size_t start;
    ssize_t copied = iov_iter_get_pages(from, pages, ~0u, MAX_SKB_FRAGS - (unsigned)frag, &start);
    if (copied < 0) return -EFAULT;
    iov_iter_advance(from, (size_t)copied);
    skb->len += (u32)copied;
    skb->data_len += (u32)copied;
    u32 truesize = (u32)((copied + (ssize_t)start + PAGE_SIZE - 1) & ~(ssize_t)(PAGE_SIZE - 1));
    skb->truesize += truesize;
    if (skb->sk) __atomic_fetch_add(&skb->sk->sk_wmem_alloc, (int)truesize, __ATOMIC_RELAXED);
    int n = 0;
    while (copied) {
      int size = copied < (ssize_t)(PAGE_SIZE - start) ? (int)copied : (int)(PAGE_SIZE - start);
      skb_fill_page_desc(skb, frag++, pages[n], (int)start, size);
      // A page of the emergency reserve is marked by its head's index.
      if (compound_head(pages[n])->index == ~0ul) skb->from_reserve = 1;
      start = 0;
      copied -= size;
      n++;
    }
  }
  return 0;
}

int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, sock_msg *m) {
  int chunk = (int)skb->len - hlen;
  if (!chunk) return 0;
  if ((int)iov_iter_count(&m->msg_iter) < chunk) {
    if (__skb_checksum_complete(skb)) return -EINVAL;
    return skb_copy_datagram_msg(skb, hlen, m, chunk) ? -EFAULT : 0;
  }
  // Sum the header, then copy and sum the payload in one pass through a
  // linear copy of it.
  u32 csum = skb_checksum(skb, 0, hlen, skb->csum);
  u8 tmp[256];
  int off = hlen, left = chunk;
  while (left > 0) {
    int n = left > (int)sizeof tmp ? (int)sizeof tmp : left;
    if (skb_copy_bits(skb, off, tmp, n)) return -EFAULT;
    csum = csum_block_add(csum, csum_partial(tmp, n, 0), off - hlen);
    if (copy_to_iter(tmp, (size_t)n, &m->msg_iter) != (size_t)n) return -EFAULT;
    off += n;
    left -= n;
  }
  if (csum_fold(csum)) return -EINVAL;
  if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
    netdev_rx_csum_fault(skb->dev);
  return 0;
}
