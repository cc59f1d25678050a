// What the TCP socket calls share among their files: the write queue's
// tail, freeing a write-queue buffer with its memory, and whether the
// route segments this socket's traffic.
#pragma once
#include <veska/skbuff.h>
#include <veska/sock.h>

// The route takes this socket's segmentation kind (its bit 16 up).
static inline bool tcp_can_gso(const sock *sk) {
  u64 want = (u64)(u32)sk->sk_gso_type << 16;
  return want && (sk->sk_route_caps & want) == want;
}

static inline skbuff *tcp_write_queue_tail(const sock *sk) {
  return skb_queue_empty(&sk->sk_write_queue) ? nullptr : sk->sk_write_queue.prev;
}

// Gives a socket's charge back to its pre-charge, returning 1 MiB to the
// protocol whenever the pre-charge reaches 2 MiB.
void tcp_mem_uncharge(sock *sk, int size);
// Frees a buffer already unlinked from the write queue: the queue shrank,
// its true size leaves the queued memory and returns to the pre-charge.
void tcp_write_buffer_free(sock *sk, skbuff *skb);
