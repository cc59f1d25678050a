// Connection sockets: bind()'s port choice and its conflict rules, the
// transmit timers, listen start and stop, accept(), the requests of a
// listener with their SYN-ACK timer, cloning a listener into a child,
// destroying a socket no program ever saw, and route lookups for requests
// and children.
#include <veska/inet_connection_sock.h>
#include <veska/ipv6_sock.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/net_namespace.h>
#include <veska/prandom.h>
#include <veska/route.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/tcp.h>
#include <veska/wait.h>

namespace {

inet_hashinfo *sk_hashinfo(const sock *sk) {
  return sk->sk_prot->h ? (inet_hashinfo *)sk->sk_prot->h : &tcp_hashinfo;
}

bool port_reserved(net_namespace *net, unsigned port) {
  const unsigned long *map = net->ipv4.sysctl_local_reserved_ports;
  return map && test_bit(port, map);
}

inet_bind_bucket *bind_bucket_find(inet_bind_hashbucket *head, u16 port) {
  for (hlist_node *n = head->chain.first; n; n = n->next) {
    inet_bind_bucket *tb = container_of(n, inet_bind_bucket, node);
    if (tb->port == port) return tb;
  }
  return nullptr;
}

// The child's lock taken by its clone (a softirq-side owner on this
// uniprocessor) is given up so that it may be destroyed or handed on.
void child_unlock(sock *child) { child->sk_lock.owned = 0; }

void sk_dst_reset(sock *sk) {
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_tx_queue_mapping = -1;
  sk->sk_dst_cache = nullptr;
  if (old) dst_release(old);
}

u8 rt_conn_flags(const sock *sk) {
  return (u8)(RT_TOS(inet_sk(sk)->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

u8 inet_sk_flowi_flags(const sock *sk) {
  const inet_sock *inet = inet_sk(sk);
  return (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
}

// The socket's own route, rebuilt from its fields into `fl4`.
dst_entry *inet_csk_rebuild_route(sock *sk, flow4 *fl4) {
  inet_sock *inet = inet_sk(sk);
  rcu_read_guard g;
  const ip_options_info *opt = inet->inet_opt;
  be32 daddr = inet->inet_daddr;
  if (opt && opt->srr) daddr = opt->faddr;
  *fl4 = {};
  fl4->flowi4_oif = sk->sk_bound_dev_if;
  fl4->flowi4_iif = LOOPBACK_IFINDEX;
  fl4->flowi4_mark = sk->sk_mark;
  fl4->flowi4_tos = rt_conn_flags(sk);
  fl4->flowi4_proto = (u8)sk->sk_protocol;
  fl4->flowi4_flags = inet_sk_flowi_flags(sk);
  fl4->daddr = daddr;
  fl4->saddr = inet->inet_saddr;
  fl4->fl4_dport = inet->inet_dport;
  fl4->fl4_sport = inet->inet_sport;
  ip_dst *rt = ip_route_output_flow(&init_net, fl4, sk);
  if (IS_ERR(rt)) return nullptr;
  sk_setup_caps(sk, &rt->dst);
  return &rt->dst;
}

// Forgets a child that will never be accepted: disconnected, orphaned and
// destroyed.
void inet_child_forget(sock *sk, request_sock *req, sock *child) {
  sk->sk_prot->disconnect(child, O_NONBLOCK);
  sock_orphan(child);
  sk_orphan_count_add(sk, 1);
  if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
    // A fast-open child still points at the request of this listener.
    BUG_ON(tcp_sk(child)->fastopen_rsk != req);
    BUG_ON(sk != req->rsk_listener);
    tcp_sk(child)->fastopen_rsk = nullptr;
  }
  inet_csk_destroy_sock(child);
}

// Takes a request off the established table and stops its timer; true
// when it was on the table here.
bool reqsk_queue_unlink(request_sock *req) {
  sock *rsk = req_to_sk(req);
  bool found = false;
  if (!sk_nulls_unhashed(rsk)) {
    bh_guard g;
    if (!sk_nulls_unhashed(rsk)) {
      hlist_nulls_del_init_rcu(sk_nulls_node(rsk));
      found = true;
    }
  }
  if (timer_pending(&req->rsk_timer) && del_timer_sync(&req->rsk_timer)) reqsk_put(req);
  return found;
}

int inet_csk_wait_for_connect(sock *sk, long timeo) {
  inet_connection_sock *icsk = inet_csk(sk);
  int err;
  for (;;) {
    DEFINE_WAIT(wait);
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    release_sock(sk);
    if (reqsk_queue_empty(&icsk->icsk_accept_queue)) timeo = schedule_timeout(timeo);
    lock_sock(sk);
    finish_wait(sk_sleep(sk), &wait);
    err = 0;
    if (!reqsk_queue_empty(&icsk->icsk_accept_queue)) break;
    err = -EINVAL;
    if (sk->sk_state != TCP_LISTEN) break;
    err = sock_intr_errno(timeo);
    if (signal_pending(current)) break;
    err = -EAGAIN;
    if (!timeo) break;
  }
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// bind()'s port.

bool inet_csk_bind_conflict(const sock *sk, const inet_bind_bucket *tb, bool relax) {
  const bool reuse = sk->sk_reuse, reuseport = sk->sk_reuseport;
  const u32 uid = sock_i_uid((sock *)sk);
  for (hlist_node *n = tb->owners.first; n; n = n->next) {
    sock *o = sk_of_bind_link(n);
    if (o == sk || o->sk_ipv6only) continue;
    if (sk->sk_bound_dev_if && o->sk_bound_dev_if && sk->sk_bound_dev_if != o->sk_bound_dev_if) continue;
    const bool clash = !o->sk_rcv_saddr.raw || !sk->sk_rcv_saddr.raw || o->sk_rcv_saddr == sk->sk_rcv_saddr;
    if (!clash) continue;
    if (!reuse || !o->sk_reuse || o->sk_state == TCP_LISTEN) {
      if (!reuseport || !o->sk_reuseport ||
          (o->sk_state != TCP_TIME_WAIT && sock_i_uid(o) != uid))
        return true;
    } else if (!relax) {
      // Both reuse addresses and neither listens.
      return true;
    }
  }
  return false;
}

namespace {
// The family's conflict rule: IPv6 sockets compare their IPv6 addresses.
using bind_conflict_fn = bool (*)(const sock *sk, const inet_bind_bucket *tb, bool relax);
bind_conflict_fn bind_conflict_of(const sock *sk) {
  const inet_csk_af_ops *ops = inet_csk(sk)->icsk_af_ops;
  return ops && ops->bind_conflict ? ops->bind_conflict : inet_csk_bind_conflict;
}
}  // namespace

int inet_csk_get_port(sock *sk, unsigned short snum) {
  inet_hashinfo *h = sk_hashinfo(sk);
  net_namespace *net = &init_net;
  const bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
  const u32 uid = sock_i_uid(sk);
  int attempts = 5, smallest_size = -1, smallest_rover = 0;
  int attempt_half = sk->sk_reuse == SK_CAN_REUSE ? 1 : 0;
  inet_bind_hashbucket *head;
  inet_bind_bucket *tb = nullptr;
  const bool requested = snum != 0;
  bh_guard g;

  auto fast_ok = [&](const inet_bind_bucket *b) {
    return (b->fastreuse > 0 && reuse) || (b->fastreuseport > 0 && sk->sk_reuseport && b->fastuid == uid);
  };

  if (!requested) {
  again:
    int low, high;
    inet_get_local_port_range(net, &low, &high);
    if (attempt_half) {
      int half = low + ((high - low) >> 1);
      if (attempt_half == 1)
        high = half;
      else
        low = half;
    }
    int remaining = high - low + 1;
    int rover = low + (int)(prandom_u32() % (u32)remaining);
    smallest_rover = rover;
    smallest_size = -1;
    bool taken = false;
    do {
      if (!port_reserved(net, (unsigned)rover)) {
        head = &h->bhash[inet_bhashfn((u16)rover, h->bhash_size)];
        tb = bind_bucket_find(head, (u16)rover);
        if (!tb) {
          taken = true;
          break;
        }
        if (fast_ok(tb) && (tb->num_owners < smallest_size || smallest_size == -1)) {
          smallest_size = tb->num_owners;
          smallest_rover = rover;
        }
        if (!bind_conflict_of(sk)(sk, tb, false)) {
          snum = (u16)rover;
          goto tb_found;
        }
      }
      if (++rover > high) rover = low;
    } while (--remaining > 0);
    if (!taken) {
      if (smallest_size != -1) {
        snum = (u16)smallest_rover;
        goto have_snum;
      }
      if (attempt_half == 1) {
        // The upper half, for sockets that reuse addresses.
        attempt_half = 2;
        goto again;
      }
      return 1;
    }
    snum = (u16)rover;
    tb = nullptr;
    goto tb_not_found;
  }
have_snum:
  head = &h->bhash[inet_bhashfn(snum, h->bhash_size)];
  tb = bind_bucket_find(head, snum);
  if (!tb) goto tb_not_found;
tb_found:
  if (tb->owners.first) {
    if (sk->sk_reuse == SK_FORCE_REUSE) goto success;
    if (!(fast_ok(tb) && smallest_size == -1) && bind_conflict_of(sk)(sk, tb, true)) {
      if ((reuse || (tb->fastreuseport > 0 && sk->sk_reuseport && tb->fastuid == uid)) && smallest_size != -1 &&
          --attempts >= 0)
        goto again;
      return 1;
    }
  }
tb_not_found:
  if (!tb) {
    tb = inet_bind_bucket_new(h->bind_bucket_cachep, &h->bhash[inet_bhashfn(snum, h->bhash_size)], snum);
    if (!tb) return 1;
  }
  if (!tb->owners.first) {
    tb->fastreuse = reuse ? 1 : 0;
    if (sk->sk_reuseport) {
      tb->fastreuseport = 1;
      tb->fastuid = uid;
    } else {
      tb->fastreuseport = 0;
    }
  } else {
    if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN)) tb->fastreuse = 0;
    if (tb->fastreuseport && (!sk->sk_reuseport || tb->fastuid != uid)) tb->fastreuseport = 0;
  }
success:
  if (!inet_csk(sk)->icsk_bind_hash) inet_bind_bucket_attach(sk, tb, snum);
  WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
  return 0;
}

// ---------------------------------------------------------------------------
// Timers.

void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long)) {
  inet_connection_sock *icsk = inet_csk(sk);
  setup_timer(&icsk->icsk_retransmit_timer, retransmit_handler, (unsigned long)sk);
  setup_timer(&icsk->icsk_delack_timer, delack_handler, (unsigned long)sk);
  setup_timer(&sk->sk_timer, keepalive_handler, (unsigned long)sk);
  icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
  sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
  sk_stop_timer(sk, &icsk->icsk_delack_timer);
  sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_reset_other_timer(sock *sk, int what, unsigned long when) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (WARN_ON(what != ICSK_TIME_DACK)) return;
  icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
  icsk->icsk_ack.timeout = jiffies + when;
  sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
}

void inet_csk_clear_xmit_timer(sock *sk, int what) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (what == ICSK_TIME_DACK)
    icsk->icsk_ack.blocked = icsk->icsk_ack.pending = 0;
  else
    icsk->icsk_pending = 0;
}

void inet_csk_delete_keepalive_timer(sock *sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_reset_keepalive_timer(sock *sk, unsigned long timeout) {
  sk_reset_timer(sk, &sk->sk_timer, jiffies + timeout);
}

void inet_csk_addr2sockaddr(sock *sk, sockaddr *uaddr) {
  auto *sin = (sockaddr_in *)uaddr;
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = sk->sk_daddr;
  sin->sin_port = sk->sk_dport;
}

// ---------------------------------------------------------------------------
// Routes.

dst_entry *inet_csk_route_req(const sock *sk, flow4 *fl4, const request_sock *req) {
  const inet_request_sock *ireq = inet_rsk(req);
  rcu_read_guard g;
  const ip_options_info *opt = ireq->opt;
  *fl4 = {};
  fl4->flowi4_oif = ireq->ir_iif;
  fl4->flowi4_iif = LOOPBACK_IFINDEX;
  fl4->flowi4_mark = ireq->ir_mark;
  fl4->flowi4_tos = rt_conn_flags(sk);
  fl4->flowi4_scope = 0;
  fl4->flowi4_proto = (u8)sk->sk_protocol;
  fl4->flowi4_flags = inet_sk_flowi_flags(sk);
  fl4->daddr = (opt && opt->srr) ? opt->faddr : ireq->ir_rmt_addr;
  fl4->saddr = ireq->ir_loc_addr;
  fl4->fl4_dport = ireq->ir_rmt_port;
  fl4->fl4_sport = cpu_to_be16(ireq->ir_num);
  ip_dst *rt = ip_route_output_flow(&init_net, fl4, sk);
  if (IS_ERR(rt)) return nullptr;
  if (opt && (opt->flags & IPOPT_F_STRICTROUTE) && rt->uses_gateway) {
    dst_release(&rt->dst);
    return nullptr;
  }
  return &rt->dst;
}

dst_entry *inet_csk_route_child_sock(const sock *sk, sock *newsk, const request_sock *req) {
  return inet_csk_route_req(sk, &inet_sk(newsk)->cork.fl, req);
}

dst_entry *inet_csk_update_pmtu(sock *sk, u32 mtu) {
  flow4 *fl4 = &inet_sk(sk)->cork.fl;
  dst_entry *dst = __sk_dst_check(sk, 0);
  if (!dst) {
    dst = inet_csk_rebuild_route(sk, fl4);
    if (!dst) return nullptr;
  }
  dst->ops->update_pmtu(dst, sk, nullptr, mtu);
  dst = __sk_dst_check(sk, 0);
  if (!dst) dst = inet_csk_rebuild_route(sk, fl4);
  return dst;
}

// ---------------------------------------------------------------------------
// Children and destruction.

sock *inet_csk_clone_lock(const sock *sk, const request_sock *req, gfp_t priority) {
  sock *newsk = sk_clone_lock(sk, priority);
  if (!newsk) return nullptr;
  inet_connection_sock *icsk = inet_csk(newsk);
  const inet_request_sock *ireq = inet_rsk(req);
  newsk->sk_state = TCP_SYN_RECV;
  icsk->icsk_bind_hash = nullptr;
  // The listener's bind link was copied with it: the child owns no port yet.
  INIT_LIST_HEAD(&newsk->sk_bind_node);
  ((hlist_node *)&newsk->sk_bind_node)->pprev = nullptr;
  newsk->sk_dport = ireq->ir_rmt_port;
  newsk->sk_num = ireq->ir_num;
  inet_sk(newsk)->inet_sport = cpu_to_be16(ireq->ir_num);
  newsk->sk_write_space = sk_stream_write_space;
  inet_sk(newsk)->mc_list = nullptr;
  newsk->sk_mark = ireq->ir_mark;
  newsk->sk_cookie = ireq->ir_cookie;
  icsk->icsk_retransmits = 0;
  icsk->icsk_backoff = 0;
  icsk->icsk_probes_out = 0;
  memset(&icsk->icsk_accept_queue, 0, sizeof(icsk->icsk_accept_queue));
  // An IPv6 part is the tail of the object: the child's is its own copy,
  // and owns none of the listener's lists, options or held packets.
  if (const ipv6_sock_info *np = inet_sk(sk)->pinet6) {
    auto *newnp = (ipv6_sock_info *)((u8 *)newsk + ((const u8 *)np - (const u8 *)sk));
    inet_sk(newsk)->pinet6 = newnp;
    newnp->ipv6_mc_list = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->opt = nullptr;
    newnp->pktoptions = nullptr;
    newnp->rxpmtu = nullptr;
    newnp->cork.opt = nullptr;
  }
  return newsk;
}

void inet_csk_prepare_forced_close(sock *sk) {
  child_unlock(sk);
  sock_put(sk);
  sock_set_flag(sk, SOCK_DEAD);
  sk_orphan_count_add(sk, 1);
  sk->sk_num = 0;
}

void inet_csk_destroy_sock(sock *sk) {
  WARN_ON(sk->sk_state != TCP_CLOSE);
  WARN_ON(!sock_flag(sk, SOCK_DEAD));
  WARN_ON(!sk_nulls_unhashed(sk));
  WARN_ON(sk->sk_num && !inet_csk(sk)->icsk_bind_hash);
  sk->sk_prot->destroy(sk);
  sk_stream_kill_queues(sk);
  // The IPsec policies go with the record (sk_free).
  sk_orphan_count_add(sk, -1);
  sock_put(sk);
}

// ---------------------------------------------------------------------------
// Listening and accepting.

int inet_csk_listen_start(sock *sk, int backlog) {
  inet_connection_sock *icsk = inet_csk(sk);
  inet_sock *inet = inet_sk(sk);
  reqsk_queue_clear(&icsk->icsk_accept_queue);
  sk->sk_max_ack_backlog = (u32)backlog;
  sk->sk_ack_backlog = 0;
  inet_csk_delack_init(sk);
  sk->sk_state = TCP_LISTEN;
  if (!sk->sk_prot->get_port(sk, sk->sk_num)) {
    inet->inet_sport = cpu_to_be16(sk->sk_num);
    sk_dst_reset(sk);
    sk->sk_prot->hash(sk);
    return 0;
  }
  sk->sk_state = TCP_CLOSE;
  return -EADDRINUSE;
}

void inet_csk_listen_stop(sock *sk) {
  request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
  request_sock *req;
  while ((req = reqsk_queue_remove(queue, sk)) != nullptr) {
    sock *child = req->sk;
    {
      bh_guard g;
      WARN_ON(sock_owned_by_user(child));
      sock_hold(child);
      inet_child_forget(sk, req, child);
    }
    reqsk_put(req);
    sock_put(child);
    cond_resched();
  }
  if (queue->fastopenq.rskq_rst_head) {
    request_sock *next;
    {
      bh_guard g;
      req = queue->fastopenq.rskq_rst_head;
      queue->fastopenq.rskq_rst_head = nullptr;
    }
    for (; req; req = next) {
      next = req->dl_next;
      reqsk_put(req);
    }
  }
  WARN_ON_ONCE(sk->sk_ack_backlog);
}

sock *inet_csk_accept(sock *sk, int flags, int *err) {
  request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
  request_sock *req;
  sock *newsk;
  int error;
  lock_sock(sk);
  error = -EINVAL;
  if (sk->sk_state != TCP_LISTEN) goto out_err;
  if (reqsk_queue_empty(queue)) {
    long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    error = -EAGAIN;
    if (!timeo) goto out_err;
    error = inet_csk_wait_for_connect(sk, timeo);
    if (error) goto out_err;
  }
  req = reqsk_queue_remove(queue, sk);
  newsk = req->sk;
  if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
    // A fast-open child still in its handshake: the request stays until
    // the handshake ends.
    bh_guard g;
    if (tcp_rsk(req)->tfo_listener) {
      req->sk = nullptr;
      req = nullptr;
    }
  }
  release_sock(sk);
  if (req) reqsk_put(req);
  return newsk;
out_err:
  release_sock(sk);
  *err = error;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Requests.

void inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req, unsigned long timeout) {
  req->num_retrans = 0;
  req->num_timeout = 0;
  req->sk = nullptr;
  setup_timer(&req->rsk_timer, reqsk_synack_timer_fire, (unsigned long)req);
  mod_timer_pinned(&req->rsk_timer, jiffies + timeout);
  inet_ehash_add(req_to_sk(req), nullptr);
  // Table, timer and the creator; visible to lookups from here on.
  __atomic_store_n(&req->rsk_refcnt, 3, __ATOMIC_RELEASE);
  reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue);
}

sock *inet_csk_reqsk_queue_add(sock *sk, request_sock *req, sock *child) {
  request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
  bh_guard g;
  if (unlikely(sk->sk_state != TCP_LISTEN)) {
    inet_child_forget(sk, req, child);
    return nullptr;
  }
  req->sk = child;
  req->dl_next = nullptr;
  if (!queue->rskq_accept_head)
    queue->rskq_accept_head = req;
  else
    queue->rskq_accept_tail->dl_next = req;
  queue->rskq_accept_tail = req;
  sk_acceptq_added(sk);
  return child;
}

sock *inet_csk_complete_hashdance(sock *sk, sock *child, request_sock *req, bool own_req) {
  if (own_req) {
    inet_csk_reqsk_queue_drop(sk, req);
    reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
    if (inet_csk_reqsk_queue_add(sk, req, child)) return child;
  }
  // Another packet completed this request first.
  child_unlock(child);
  sock_put(child);
  return nullptr;
}

void inet_csk_reqsk_queue_drop(sock *sk, request_sock *req) {
  if (reqsk_queue_unlink(req)) {
    reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
    reqsk_put(req);
  }
}

void inet_csk_reqsk_queue_drop_and_put(sock *sk, request_sock *req) {
  inet_csk_reqsk_queue_drop(sk, req);
  reqsk_put(req);
}

int inet_rtx_syn_ack(const sock *parent, request_sock *req) {
  int err = req->rsk_ops->rtx_syn_ack(parent, req);
  if (!err) req->num_retrans++;
  return err;
}

void reqsk_synack_timer_fire(unsigned long data) {
  auto *req = (request_sock *)data;
  sock *sk_listener = req->rsk_listener;
  inet_connection_sock *icsk = inet_csk(sk_listener);
  request_sock_queue *queue = &icsk->icsk_accept_queue;
  if (sk_listener->sk_state != TCP_LISTEN) {
    inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
    return;
  }
  int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
  int thresh = max_retries;
  // Under pressure the old requests go first: the fewer of the queued
  // requests are young, the sooner the others expire.
  const int qlen = reqsk_queue_len(queue);
  if ((u32)(qlen << 1) > max(8u, sk_listener->sk_max_ack_backlog)) {
    int young = reqsk_queue_len_young(queue) << 1;
    while (thresh > 2) {
      if (qlen < young) break;
      thresh--;
      young <<= 1;
    }
  }
  const u8 defer_accept = __atomic_load_n(&queue->rskq_defer_accept, __ATOMIC_RELAXED);
  if (defer_accept) max_retries = defer_accept;
  const bool acked = inet_rsk(req)->acked;
  bool expire, resend;
  if (!defer_accept) {
    expire = req->num_timeout >= thresh;
    resend = true;
  } else {
    expire = req->num_timeout >= thresh && (!acked || req->num_timeout >= max_retries);
    resend = !acked || req->num_timeout >= defer_accept - 1;
  }
  if (req->rsk_ops->syn_ack_timeout) req->rsk_ops->syn_ack_timeout(req);
  if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || inet_rsk(req)->acked)) {
    if (req->num_timeout++ == 0) __atomic_sub_fetch(&queue->young, 1, __ATOMIC_RELAXED);
    unsigned long timeo = min<unsigned long>((unsigned long)TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX);
    mod_timer_pinned(&req->rsk_timer, jiffies + timeo);
    return;
  }
  inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
}
