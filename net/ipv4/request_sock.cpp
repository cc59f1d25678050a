// Connection requests: allocation, the last reference, and a listener's
// accept list. The accept list changes only with bottom halves off; the
// request counts are atomic.
#include <veska/request_sock.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/slab.h>
#include <veska/string.h>

void reqsk_queue_clear(request_sock_queue *queue) {
  spin_lock_init(&queue->rskq_lock);
  spin_lock_init(&queue->fastopenq.lock);
  queue->fastopenq.rskq_rst_head = nullptr;
  queue->fastopenq.rskq_rst_tail = nullptr;
  queue->fastopenq.qlen = 0;
  queue->rskq_accept_head = nullptr;
}

request_sock *reqsk_queue_remove(request_sock_queue *queue, sock *parent) {
  bh_guard g;
  request_sock *req = queue->rskq_accept_head;
  if (req) {
    parent->sk_ack_backlog--;
    queue->rskq_accept_head = req->dl_next;
    if (!queue->rskq_accept_head) queue->rskq_accept_tail = nullptr;
  }
  return req;
}

void reqsk_queue_removed(request_sock_queue *queue, const request_sock *req) {
  if (req->num_timeout == 0) __atomic_sub_fetch(&queue->young, 1, __ATOMIC_RELAXED);
  __atomic_sub_fetch(&queue->qlen, 1, __ATOMIC_RELAXED);
}

void reqsk_queue_added(request_sock_queue *queue) {
  __atomic_add_fetch(&queue->young, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&queue->qlen, 1, __ATOMIC_RELAXED);
}

request_sock *inet_reqsk_alloc(const request_sock_ops *ops, sock *sk_listener, bool attach_listener) {
  auto *req = (request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN);
  if (!req) return nullptr;
  // Every flag and counter of the record starts cleared; the request
  // handling fills in what the SYN says.
  memset(req, 0, ops->obj_size);
  req->rsk_ops = ops;
  if (attach_listener) {
    sock_hold(sk_listener);
    req->rsk_listener = sk_listener;
  }
  sock_common *c = &req->req_common;
  c->sk_prot = sk_listener->sk_prot;
  c->sk_tx_queue_mapping = -1;
  c->sk_refcnt = 0;
  c->sk_state = TCP_NEW_SYN_RECV;
  c->sk_family = sk_listener->sk_family;
  return req;
}

void reqsk_free(request_sock *req) {
  WARN_ON_ONCE(__atomic_load_n(&req->rsk_refcnt, __ATOMIC_RELAXED) != 0);
  if (req->rsk_ops->destructor) req->rsk_ops->destructor(req);
  if (req->rsk_listener) sock_put(req->rsk_listener);
  kfree(req->saved_syn);
  kmem_cache_free(req->rsk_ops->slab, req);
}
