// The busy-poll loop shared by the datagram receive, the TCP receive and
// the socket poll.
#include <veska/bottom_half.h>
#include <veska/busy_poll.h>
#include <veska/sched_clock.h>

namespace {
// Microseconds, near enough: the clock's nanoseconds / 1024 is a shift.
inline u64 busy_loop_us_clock() { return local_clock() >> 10; }
}  // namespace

bool sk_busy_loop(sock *sk, bool nonblock) {
  u64 end = nonblock ? 0 : busy_loop_us_clock() + sk->sk_ll_usec;
  // Bottom halves off: the receive softirq does not poll the context
  // meanwhile, and the context found stays valid (no grace period passes).
  bh_guard g;
  napi_context *napi = napi_by_id(sk->sk_napi_id);
  if (!napi || !napi->dev) return false;
  int (*busy_poll)(napi_context *) = napi->dev->netdev_ops->ndo_busy_poll;
  if (!busy_poll) return false;
  for (;;) {
    if (busy_poll(napi) == BUSY_POLL_FAILED) break;
    if (nonblock || !skb_queue_empty(&sk->sk_receive_queue) || need_resched()) break;
    if ((s64)(busy_loop_us_clock() - end) > 0) break;
  }
  return !skb_queue_empty(&sk->sk_receive_queue);
}
