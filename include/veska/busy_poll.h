// Busy polling: a reader whose socket has a busy-poll time spins on the
// receive polling context that last delivered to the socket, through the
// device's busy-poll operation, before it sleeps for data.
#pragma once
#include <veska/netdevice.h>
#include <veska/sched.h>
#include <veska/skbuff.h>
#include <veska/sock.h>

// The busy-poll operation's answer when the context cannot be polled: the
// loop stops at once.
constexpr int BUSY_POLL_FAILED = -1;

// The polling context a frame was received on, recorded on the buffer by
// the receive path and copied to the socket the frame reaches.
static inline void skb_mark_napi_id(skbuff *skb, const napi_context *napi) { skb->napi_id = napi->napi_id; }
static inline void sk_mark_napi_id(sock *sk, const skbuff *skb) { sk->sk_napi_id = skb->napi_id; }

// Whether the socket may spin: a busy-poll time and a known context, and
// nothing that needs the task elsewhere. The time is tested first, so a
// socket without one pays a load and a branch.
static inline bool sk_can_busy_loop(const sock *sk) {
  return sk->sk_ll_usec && sk->sk_napi_id && !need_resched() && !signal_pending(current);
}

// Calls the device's busy-poll operation for the socket's context until it
// fails, the receive queue holds data, a reschedule is due or the socket's
// busy-poll time (microseconds as the clock's nanoseconds / 1024) has
// passed; once when `nonblock`. True when the receive queue holds data.
bool sk_busy_loop(sock *sk, bool nonblock);
