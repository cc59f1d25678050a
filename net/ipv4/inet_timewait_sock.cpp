// Time-wait sockets: allocation from a closing socket, the exchange of the
// full socket for it in the tables, its timer, removal and references.
#include <veska/inet_timewait_sock.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/jiffies.h>
#include <veska/module.h>
#include <veska/net_namespace.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/ipv4_sysctl.h>
#include <veska/tcp.h>
#include <veska/timekeeping.h>

inet_timewait_death_row tcp_death_row = {
    .tw_count = 0, .hashinfo = &tcp_hashinfo, .sysctl_tw_recycle = 0, .sysctl_max_tw_buckets = 16384};

namespace {

// Drops the reference that a chain or the bind bucket held: never the last.
void tw_put_held(inet_timewait_sock *tw) {
  WARN_ON(__atomic_load_n(&tw->tw_refcnt, __ATOMIC_RELAXED) == 1);
  __atomic_sub_fetch(&tw->tw_refcnt, 1, __ATOMIC_RELAXED);
}

bool tw_unlink_ehash(inet_timewait_sock *tw) {
  sock *sk = tw_to_sk(tw);
  if (sk_nulls_unhashed(sk)) return false;
  hlist_nulls_del_init_rcu(sk_nulls_node(sk));
  tw_put_held(tw);
  return true;
}

}  // namespace

void inet_twsk_free(inet_timewait_sock *tw) {
  proto *prot = tw->tw_prot;
  module *owner = prot->owner;
  if (prot->twsk_prot->twsk_destructor) prot->twsk_prot->twsk_destructor(tw_to_sk(tw));
  kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
  module_put(owner);
}

void inet_twsk_put(inet_timewait_sock *tw) {
  if (__atomic_sub_fetch(&tw->tw_refcnt, 1, __ATOMIC_ACQ_REL) == 0) inet_twsk_free(tw);
}

inet_timewait_sock *inet_twsk_alloc(const sock *sk, inet_timewait_death_row *dr, int state) {
  if (__atomic_load_n(&dr->tw_count, __ATOMIC_RELAXED) >= dr->sysctl_max_tw_buckets) return nullptr;
  proto *prot = sk->sk_prot_creator;
  auto *tw = (inet_timewait_sock *)kmem_cache_alloc(prot->twsk_prot->twsk_slab, GFP_ATOMIC | __GFP_NOWARN);
  if (!tw) return nullptr;
  const inet_sock *inet = inet_sk(sk);
  tw->tw_dr = dr;
  tw->tw_daddr = sk->sk_daddr;
  tw->tw_rcv_saddr = sk->sk_rcv_saddr;
  tw->tw_bound_dev_if = sk->sk_bound_dev_if;
  tw->tw_flags = inet->tos;
  if (inet->transparent) tw->tw_flags |= TW_TRANSPARENT;
  tw->tw_num = sk->sk_num;
  tw->tw_state = TCP_TIME_WAIT;
  tw->tw_substate = (u8)state;
  tw->tw_sport = inet->inet_sport;
  tw->tw_dport = sk->sk_dport;
  tw->tw_family = sk->sk_family;
  tw->tw_common.sk_reuse = sk->sk_reuse;
  tw->tw_common.sk_reuseport = sk->sk_reuseport;
  tw->tw_common.sk_ipv6only = 0;
  tw->tw_hash = sk->sk_hash;
  tw->tw_prot = prot;
  tw->tw_cookie = sk->sk_cookie;
  tw->tw_common.sk_node.pprev = nullptr;
  tw->tw_common.sk_node.next = nullptr;
  tw->tw_common.sk_flags = 0;
  tw->tw_tb = nullptr;
  tw->tw_timeout = 0;
  tw->tw_rcv_wscale = 0;
  memcpy(tw->tw_common.sk_v6_daddr, sk->sk_v6_daddr, 16);
  memcpy(tw->tw_common.sk_v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16);
  setup_timer(&tw->tw_timer, inet_twsk_timer_fire, (unsigned long)tw);
  // Published by the hash dance, which sets the count.
  __atomic_store_n(&tw->tw_refcnt, 0, __ATOMIC_RELAXED);
  (void)try_module_get(prot->owner);
  return tw;
}

void __inet_twsk_schedule(inet_timewait_sock *tw, int timeo, bool rearm) {
  if (!rearm) {
    WARN_ON(timer_pending(&tw->tw_timer));
    __atomic_fetch_add(&tw->tw_dr->tw_count, 1, __ATOMIC_RELAXED);
    // Exactly then: the time-wait rules count on the length they asked for.
    mod_timer_pinned(&tw->tw_timer, jiffies + (unsigned long)timeo);
  } else {
    (void)mod_timer_pending(&tw->tw_timer, jiffies + (unsigned long)timeo);
  }
}

void __inet_twsk_hashdance(inet_timewait_sock *tw, sock *sk, inet_hashinfo *hashinfo) {
  bh_guard g;
  // The time-wait socket owns the port beside the socket, which stays an
  // owner until it is closed.
  inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
  WARN_ON(!tb);
  tw->tw_tb = tb;
  if (tb) {
    hlist_add_head((hlist_node *)&tw->tw_common.sk_bind_node, &tb->owners);
    tb->num_owners++;
  }
  hlist_nulls_head *head = &hashinfo->ehash[sk->sk_hash & hashinfo->ehash_mask];
  // Chain, bind bucket, timer and the creator.
  __atomic_store_n(&tw->tw_refcnt, 4, __ATOMIC_RELEASE);
  hlist_nulls_add_head_rcu(sk_nulls_node(tw_to_sk(tw)), head);
  if (!sk_nulls_unhashed(sk)) {
    hlist_nulls_del_init_rcu(sk_nulls_node(sk));
    sock_prot_inuse_add(&init_net, sk->sk_prot, -1);
  }
}

void inet_twsk_bind_detach(inet_timewait_sock *tw, inet_hashinfo *hashinfo) {
  inet_bind_bucket *tb = tw->tw_tb;
  if (!tb) return;
  hlist_del_init((hlist_node *)&tw->tw_common.sk_bind_node);
  tb->num_owners--;
  tw->tw_tb = nullptr;
  inet_bind_bucket_free_if_empty(hashinfo->bind_bucket_cachep, tb);
  tw_put_held(tw);
}

void inet_twsk_remove(inet_timewait_sock *tw) {
  inet_hashinfo *hashinfo = tw->tw_dr->hashinfo;
  {
    bh_guard g;
    tw_unlink_ehash(tw);
    inet_twsk_bind_detach(tw, hashinfo);
  }
  __atomic_sub_fetch(&tw->tw_dr->tw_count, 1, __ATOMIC_RELAXED);
  inet_twsk_put(tw);
}

void inet_twsk_timer_fire(unsigned long data) { inet_twsk_remove((inet_timewait_sock *)data); }

void inet_twsk_deschedule_put(inet_timewait_sock *tw) {
  // A timer that already fired has removed it; only the caller's reference
  // is left to drop.
  if (del_timer_sync(&tw->tw_timer)) inet_twsk_remove(tw);
  inet_twsk_put(tw);
}

namespace {

// `while_net_dead`: stop as soon as the namespace is referenced again.
void twsk_purge(inet_hashinfo *hashinfo, int family, bool while_net_dead) {
  for (u32 slot = 0; slot <= hashinfo->ehash_mask; slot++) {
  restart:
    if (while_net_dead && __atomic_load_n(&init_net.count, __ATOMIC_RELAXED) != 0) return;
    local_bh_disable();
    for (hlist_nulls_node *n = hashinfo->ehash[slot].first; !is_a_nulls(n); n = n->next) {
      sock *sk = sk_of_nulls_node(n);
      if (sk->sk_state != TCP_TIME_WAIT || sk->sk_family != family) continue;
      int c = __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED);
      if (!c || !__atomic_compare_exchange_n(&sk->sk_refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE,
                                             __ATOMIC_RELAXED))
        continue;
      if (sk->sk_state != TCP_TIME_WAIT || sk->sk_family != family) {
        sock_gen_put(sk);
        goto restart_unlock;
      }
      inet_twsk_deschedule_put(inet_twsk(sk));
    restart_unlock:
      local_bh_enable();
      cond_resched();
      goto restart;
    }
    local_bh_enable();
  }
}

}  // namespace

// Every time-wait socket lives in the one namespace: it is purged only
// when that namespace has no references left, which never happens while the
// system runs.
void inet_twsk_purge(inet_hashinfo *hashinfo, inet_timewait_death_row *dr, int family) {
  twsk_purge(hashinfo, family, true);
}

void inet_twsk_purge_family(inet_hashinfo *hashinfo, int family) { twsk_purge(hashinfo, family, false); }

void tcp_twsk_destructor(sock *sk) {}

timewait_sock_ops tcp_timewait_sock_ops = {.twsk_slab = nullptr,
                                           .twsk_slab_name = nullptr,
                                           .twsk_obj_size = sizeof(tcp_timewait_sock),
                                           .twsk_unique = tcp_twsk_unique,
                                           .twsk_destructor = tcp_twsk_destructor};

// A time-wait tuple may be taken over only when its timestamps prove that
// the old connection's segments cannot be mistaken for the new one's: from
// a port bound explicitly at once, from an ephemeral one only with
// "tcp_tw_reuse" and more than a second after the last timestamp.
bool tcp_twsk_unique(sock *sk, sock *sktw, void *twp) {
  const tcp_timewait_sock *tcptw = tcp_twsk(sktw);
  tcp_sock *tp = tcp_sk(sk);
  if (!tcptw->tw_ts_recent_stamp) return false;
  if (twp && !(sysctl_tcp_tw_reuse && (long)get_seconds() - tcptw->tw_ts_recent_stamp > 1)) return false;
  tp->write_seq = tcptw->tw_sk.tw_snd_nxt + 65535 + 2;
  if (tp->write_seq == 0) tp->write_seq = 1;
  tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
  tp->rx_opt.ts_recent_stamp = (s32)tcptw->tw_ts_recent_stamp;
  sock_hold(sktw);
  return true;
}
