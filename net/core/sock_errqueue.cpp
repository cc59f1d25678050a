// The socket error queue: transmit time-stamp and Wi-Fi status reports
// queued back to the sending socket, and clones that keep their socket.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/ktime.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

namespace {

// Error reports are charged to the receive memory count only, never to the
// socket's forward allocation: giving their size back to that allocation
// on release would leave it holding memory it was never granted.
void sock_rmem_free(skbuff *skb) { __atomic_sub_fetch(&skb->sk->sk_backlog.rmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED); }

}  // namespace

int sock_queue_err_skb(sock *sk, skbuff *skb) {
  if ((unsigned)sk_rmem_alloc_get(sk) + skb->truesize >= (unsigned)sk->sk_rcvbuf) return -ENOMEM;
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rmem_free;
  __atomic_fetch_add(&sk->sk_backlog.rmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
  skb_dst_force(skb);
  skb_queue_tail(&sk->sk_error_queue, skb);
  if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
  return 0;
}

skbuff *sock_dequeue_err_skb(sock *sk) {
  skb_queue *q = &sk->sk_error_queue;
  skbuff *skb, *skb_next;
  int err = 0;
  {
    irq_save_guard g;
    skb = __skb_dequeue(q);
    if (skb && (skb_next = skb_peek(q))) err = (int)SKB_EXT_ERR(skb_next)->ee.ee_errno;
  }
  sk->sk_err = err;
  if (err) sk->sk_error_report(sk);
  return skb;
}

namespace {

bool skb_may_tx_timestamp(sock *sk, bool tsonly) {
  if (sysctl_tstamp_allow_data || tsonly) return true;
  return sk->sk_socket && sk->sk_socket->filp && file_ns_capable(sk->sk_socket->filp, nullptr, CAP_NET_RAW);
}

void fill_report(skbuff *skb, sock *sk, int tstype) {
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = ENOMSG_ERRNO;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  serr->ee.ee_info = (u32)tstype;
  if (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID) {
    serr->ee.ee_data = skb_shinfo(skb)->ts_key;
    if (sk->sk_protocol == 6 && sk->sk_type == SOCK_STREAM) serr->ee.ee_data -= sk->sk_tskey;
  }
}

void queue_report(skbuff *skb, sock *sk, int tstype) {
  fill_report(skb, sk, tstype);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

}  // namespace

void __skb_tstamp_tx(skbuff *orig, void *hwtstamps, sock *sk, int tstype) {
  if (!sk) return;
  bool tsonly = sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
  if (!skb_may_tx_timestamp(sk, tsonly)) return;
  skbuff *skb;
  if (tsonly) {
    skb = alloc_skb(0, GFP_ATOMIC);
    if (!skb) return;
    skb_shinfo(skb)->tx_flags = skb_shinfo(orig)->tx_flags;
    skb_shinfo(skb)->ts_key = skb_shinfo(orig)->ts_key;
  } else {
    skb = skb_clone(orig, GFP_ATOMIC);
    if (!skb) return;
  }
  if (hwtstamps)
    skb_shinfo(skb)->hw_timestamp = *(const s64 *)hwtstamps;
  else
    skb->timestamp = ktime_get_real();
  queue_report(skb, sk, tstype);
}

void skb_tstamp_tx(skbuff *orig, void *hwtstamps) { __skb_tstamp_tx(orig, hwtstamps, orig->sk, SCM_TSTAMP_SND); }

void skb_complete_tx_timestamp(skbuff *skb, void *hwtstamps) {
  sock *sk = skb->sk;
  if (!sk || !skb_may_tx_timestamp(sk, false)) {
    kfree_skb(skb);
    return;
  }
  // The hold keeps a closing socket alive while the report is queued.
  sock_hold(sk);
  if (hwtstamps) skb_shinfo(skb)->hw_timestamp = *(const s64 *)hwtstamps;
  queue_report(skb, sk, SCM_TSTAMP_SND);
  sock_put(sk);
}

void skb_complete_wifi_ack(skbuff *skb, bool acked) {
  sock *sk = skb->sk;
  skb->wifi_acked_valid = 1;
  skb->wifi_acked = acked;
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = ENOMSG_ERRNO;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  if (!sk) {
    kfree_skb(skb);
    return;
  }
  sock_hold(sk);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
  sock_put(sk);
}

// A clone that keeps a reference on the original's socket, released by its
// destructor.
skbuff *skb_clone_sk(skbuff *skb) {
  sock *sk = skb->sk;
  if (!sk) return nullptr;
  int old = __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED);
  do {
    if (old == 0) return nullptr;
  } while (!__atomic_compare_exchange_n(&sk->sk_refcnt, &old, old + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  if (!clone) {
    sock_put(sk);
    return nullptr;
  }
  clone->sk = sk;
  clone->destructor = sock_efree;
  return clone;
}
