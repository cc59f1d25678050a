// TCP's socket tables: insertion and removal, the established and
// listening lookups, the generic reference drop of the three kinds of
// table entry, and connect()'s choice of a local port (with the reuse of a
// four-tuple a time-wait socket still holds).
//
// Locking: one processor, so a chain is locked by turning bottom halves
// off. Readers walk under RCU; the socket caches give memory back only
// after a grace period, so what a reader reaches is still a table entry,
// though perhaps already another one: every match is checked again once a
// reference is held.
#include <veska/inet_hashtables.h>
#include <veska/bitops.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/jhash.h>
#include <veska/net_namespace.h>
#include <veska/once.h>
#include <veska/random.h>
#include <veska/request_sock.h>
#include <veska/secure_seq.h>
#include <veska/slab.h>
#include <veska/tcp_ipv6.h>

inet_hashinfo tcp_hashinfo;

namespace {

u32 inet_ehash_secret;

void inet_ehash_secret_init() { get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret)); }

// A reference only on a live entry: a count of 0 is a record on its way to
// the cache, whatever it looks like.
bool sk_hold_not_zero(sock *sk) {
  int c = __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED);
  while (c != 0)
    if (__atomic_compare_exchange_n(&sk->sk_refcnt, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}

// The peer and bound addresses, side by side in the common head, compared
// as one double word.
u64 addr_pair(be32 peer, be32 local) {
  be32 a[2] = {peer, local};
  u64 w;
  __builtin_memcpy(&w, a, 8);
  return w;
}
u64 sk_addr_pair(const sock *sk) {
  u64 w;
  __builtin_memcpy(&w, &sk->sk_daddr, 8);
  return w;
}
static_assert(offsetof(sock, sk_rcv_saddr) == offsetof(sock, sk_daddr) + 4);
static_assert(offsetof(sock, sk_num) == offsetof(sock, sk_dport) + 2);

bool inet_match(const sock *sk, u32 hash, u64 addrs, u32 ports, int dif) {
  return sk->sk_hash == hash && sk_port_pair(sk) == ports && sk_addr_pair(sk) == addrs &&
         (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Unlinks an entry whose chain holds a reference (a request or time-wait
// socket); false when it was not on a chain.
bool sk_nulls_del_node_init_rcu(sock *sk) {
  if (sk_nulls_unhashed(sk)) return false;
  hlist_nulls_del_init_rcu(sk_nulls_node(sk));
  WARN_ON(__atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED) == 1);
  __sock_put(sk);
  return true;
}

// The table a socket's protocol hashes into.
inet_hashinfo *sk_hashinfo(const sock *sk) {
  return sk->sk_prot->h ? (inet_hashinfo *)sk->sk_prot->h : &tcp_hashinfo;
}

hlist_nulls_head *inet_ehash_bucket(inet_hashinfo *h, u32 hash) { return &h->ehash[hash & h->ehash_mask]; }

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

int compute_score(sock *sk, u16 hnum, be32 daddr, int dif) {
  if (sk->sk_num != hnum || sk->sk_ipv6only) return -1;
  int score = sk->sk_family == AF_INET ? 2 : 1;
  if (sk->sk_rcv_saddr.raw) {
    if (sk->sk_rcv_saddr != daddr) return -1;
    score += 4;
  }
  if (sk->sk_bound_dev_if) {
    if (sk->sk_bound_dev_if != dif) return -1;
    score += 4;
  }
  if (sk->sk_incoming_cpu == 0) score++;
  return score;
}

inline u32 inet_ehashfn(be32 laddr, u16 lport, be32 faddr, be16 fport) {
  DO_ONCE(inet_ehash_secret_init);
  return jhash_3words(laddr.raw, faddr.raw, ((u32)lport << 16) | fport.raw, inet_ehash_secret);
}

}  // namespace

u32 inet_established_hash(be32 laddr, u16 lport, be32 faddr, be16 fport) {
  return inet_ehashfn(laddr, lport, faddr, fport);
}

u32 inet_sock_ehash(const sock *sk) {
  // IPv6 peers hash by their IPv6 addresses; mapped ones as IPv4.
  if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(sk_v6_dst(sk))) return inet6_sock_ehash(sk);
  return inet_established_hash(sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
}

void inet_hashinfo_init(inet_hashinfo *h) {
  for (int i = 0; i < INET_LHTABLE_SIZE; i++) INIT_HLIST_NULLS_HEAD(&h->listening_hash[i], LISTENING_NULLS_BASE + i);
}

// One processor: no chain needs a lock of its own.
int inet_ehash_locks_alloc(inet_hashinfo *h) {
  h->ehash_locks_mask = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Insertion and removal.

bool inet_ehash_add(sock *sk, sock *osk) {
  inet_hashinfo *h = sk_hashinfo(sk);
  WARN_ON(!sk_nulls_unhashed(sk));
  sk->sk_hash = inet_sock_ehash(sk);
  hlist_nulls_head *head = inet_ehash_bucket(h, sk->sk_hash);
  bh_guard g;
  bool ret = true;
  if (osk) {
    WARN_ON(sk->sk_hash != osk->sk_hash);
    ret = sk_nulls_del_node_init_rcu(osk);
  }
  if (ret) hlist_nulls_add_head_rcu(sk_nulls_node(sk), head);
  return ret;
}

bool inet_ehash_nolisten(sock *sk, sock *osk) {
  if (inet_ehash_add(sk, osk)) {
    bh_guard g;
    sock_prot_inuse_add(&init_net, sk->sk_prot, 1);
    return true;
  }
  sk_orphan_count_add(sk, 1);
  sk->sk_state = TCP_CLOSE;
  sock_set_flag(sk, SOCK_DEAD);
  inet_csk_destroy_sock(sk);
  return false;
}

int __inet_hash(sock *sk, sock *osk) {
  if (sk->sk_state != TCP_LISTEN) {
    inet_ehash_nolisten(sk, osk);
    return 0;
  }
  inet_hashinfo *h = sk_hashinfo(sk);
  WARN_ON(!sk_nulls_unhashed(sk));
  bh_guard g;
  hlist_nulls_add_head_rcu(sk_nulls_node(sk), &h->listening_hash[inet_lhashfn(sk->sk_num)]);
  sock_prot_inuse_add(&init_net, sk->sk_prot, 1);
  return 0;
}

void inet_hash(sock *sk) {
  if (sk->sk_state != TCP_CLOSE) (void)__inet_hash(sk, nullptr);
}

void inet_unhash(sock *sk) {
  if (sk_nulls_unhashed(sk)) return;
  bh_guard g;
  if (sk_nulls_unhashed(sk)) return;
  hlist_nulls_del_init_rcu(sk_nulls_node(sk));
  sock_prot_inuse_add(&init_net, sk->sk_prot, -1);
}

// ---------------------------------------------------------------------------
// Bind buckets.

inet_bind_bucket *inet_bind_bucket_new(kmem_cache *cachep, inet_bind_hashbucket *head, u16 port) {
  auto *tb = (inet_bind_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);
  if (!tb) return nullptr;
  tb->port = port;
  tb->fastreuse = 0;
  tb->fastreuseport = 0;
  tb->fastuid = 0;
  tb->num_owners = 0;
  INIT_HLIST_HEAD(&tb->owners);
  hlist_add_head(&tb->node, &head->chain);
  return tb;
}

void inet_bind_bucket_attach(sock *sk, inet_bind_bucket *tb, u16 port) {
  sk->sk_num = port;
  hlist_add_head(sk_bind_link(sk), &tb->owners);
  tb->num_owners++;
  inet_csk(sk)->icsk_bind_hash = tb;
}

void inet_bind_bucket_free_if_empty(kmem_cache *cachep, inet_bind_bucket *tb) {
  if (tb->owners.first) return;
  hlist_del(&tb->node);
  kmem_cache_free(cachep, tb);
}

void inet_put_port(sock *sk) {
  inet_hashinfo *h = sk_hashinfo(sk);
  bh_guard g;
  inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
  if (!tb) return;
  hlist_del_init(sk_bind_link(sk));
  tb->num_owners--;
  inet_csk(sk)->icsk_bind_hash = nullptr;
  sk->sk_num = 0;
  inet_bind_bucket_free_if_empty(h->bind_bucket_cachep, tb);
}

int __inet_inherit_port(sock *listener, sock *child) {
  inet_hashinfo *h = sk_hashinfo(listener);
  u16 port = child->sk_num;
  inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
  bh_guard g;
  inet_bind_bucket *tb = inet_csk(listener)->icsk_bind_hash;
  if (!tb) return -ENOENT;
  if (tb->port != port) {
    // Traffic redirected to a listener on another port: the child owns
    // the port it was reached on.
    tb = bind_bucket_find(head, port);
    if (!tb) {
      tb = inet_bind_bucket_new(h->bind_bucket_cachep, head, port);
      if (!tb) return -ENOMEM;
    }
  }
  inet_bind_bucket_attach(child, tb, port);
  return 0;
}

// ---------------------------------------------------------------------------
// Lookups.

sock *__inet_lookup_established(net_namespace *net, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr,
                                be16 dport, int dif) {
  const u16 hnum = be16_to_cpu(dport);
  const u32 ports = inet_port_pair(sport, hnum);
  const u64 addrs = addr_pair(saddr, daddr);
  const u32 hash = inet_ehashfn(daddr, hnum, saddr, sport);
  const u32 slot = hash & h->ehash_mask;
  hlist_nulls_head *head = &h->ehash[slot];
  hlist_nulls_node *n;
begin:
  for (n = hlist_nulls_first_rcu(head); !is_a_nulls(n); n = hlist_nulls_next_rcu(n)) {
    sock *sk = sk_of_nulls_node(n);
    if (!inet_match(sk, hash, addrs, ports, dif)) continue;
    if (unlikely(!sk_hold_not_zero(sk))) return nullptr;
    if (unlikely(!inet_match(sk, hash, addrs, ports, dif))) {
      sock_gen_put(sk);
      goto begin;
    }
    return sk;
  }
  // Carried onto another chain by a move during the walk: start again.
  if (get_nulls_value(n) != slot) goto begin;
  return nullptr;
}

sock *__inet_lookup_listener(net_namespace *net, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr,
                             be16 dport, int dif) {
  const u16 hnum = be16_to_cpu(dport);
  const u32 slot = inet_lhashfn(hnum);
  hlist_nulls_head *head = &h->listening_hash[slot];
  sock *result;
  int hiscore;
  hlist_nulls_node *n;
begin:
  result = nullptr;
  hiscore = 0;
  {
    u32 phash = 0, matches = 0;
    bool reuseport = false;
    for (n = hlist_nulls_first_rcu(head); !is_a_nulls(n); n = hlist_nulls_next_rcu(n)) {
      sock *sk = sk_of_nulls_node(n);
      int score = compute_score(sk, hnum, daddr, dif);
      if (score > hiscore) {
        result = sk;
        hiscore = score;
        reuseport = sk->sk_reuseport;
        if (reuseport) {
          phash = inet_established_hash(daddr, hnum, saddr, sport);
          matches = 1;
        }
      } else if (score == hiscore && reuseport) {
        matches++;
        if ((u32)(((u64)phash * matches) >> 32) == 0) result = sk;
        phash = phash * 1664525u + 1013904223u;
      }
    }
  }
  if (get_nulls_value(n) != LISTENING_NULLS_BASE + slot) goto begin;
  if (result) {
    if (unlikely(!sk_hold_not_zero(result))) return nullptr;
    if (unlikely(compute_score(result, hnum, daddr, dif) < hiscore)) {
      sock_put(result);
      goto begin;
    }
  }
  return result;
}

sock *__inet_lookup(net_namespace *net, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, be16 dport,
                    int dif) {
  sock *sk = __inet_lookup_established(net, h, saddr, sport, daddr, dport, dif);
  return sk ? sk : __inet_lookup_listener(net, h, saddr, sport, daddr, dport, dif);
}

void sock_gen_put(sock *sk) {
  if (__atomic_sub_fetch(&sk->sk_refcnt, 1, __ATOMIC_ACQ_REL) != 0) return;
  // The count is gone: each kind's own release runs from zero.
  if (sk->sk_state == TCP_TIME_WAIT) {
    inet_twsk_free(inet_twsk(sk));
  } else if (sk->sk_state == TCP_NEW_SYN_RECV) {
    reqsk_free(inet_reqsk(sk));
  } else {
    sk_free(sk);
  }
}

void sock_edemux(skbuff *skb) { sock_gen_put(skb->sk); }

// ---------------------------------------------------------------------------
// connect()'s port.

int inet_claim_established_tuple(inet_timewait_death_row *death_row, sock *sk, u16 lport,
                                 inet_timewait_sock **twp) {
  inet_hashinfo *h = death_row->hashinfo;
  const be32 daddr = sk->sk_rcv_saddr, saddr = sk->sk_daddr;
  const int dif = sk->sk_bound_dev_if;
  const u32 ports = inet_port_pair(sk->sk_dport, lport);
  const u64 addrs = addr_pair(saddr, daddr);
  const u32 hash = inet_established_hash(daddr, lport, saddr, sk->sk_dport);
  hlist_nulls_head *head = inet_ehash_bucket(h, hash);
  inet_timewait_sock *tw = nullptr;
  {
    bh_guard g;
    for (hlist_nulls_node *n = head->first; !is_a_nulls(n); n = n->next) {
      sock *sk2 = sk_of_nulls_node(n);
      if (!inet_match(sk2, hash, addrs, ports, dif)) continue;
      if (sk2->sk_state == TCP_TIME_WAIT) {
        timewait_sock_ops *ops = sk2->sk_prot->twsk_prot;
        if (ops && ops->twsk_unique && ops->twsk_unique(sk, sk2, twp)) {
          tw = inet_twsk(sk2);
          break;
        }
      }
      return -EADDRNOTAVAIL;
    }
    // The tuple is ours: take it, and the time-wait socket's place.
    sk->sk_num = lport;
    inet_sk(sk)->inet_sport = cpu_to_be16(lport);
    sk->sk_hash = hash;
    WARN_ON(!sk_nulls_unhashed(sk));
    hlist_nulls_add_head_rcu(sk_nulls_node(sk), head);
    if (tw) sk_nulls_del_node_init_rcu(tw_to_sk(tw));
    sock_prot_inuse_add(&init_net, sk->sk_prot, 1);
  }
  if (twp)
    *twp = tw;
  else if (tw)
    inet_twsk_deschedule_put(tw);
  return 0;
}

int inet_hash_connect_port(inet_timewait_death_row *death_row, sock *sk, u32 port_offset,
                           inet_established_check check) {
  inet_hashinfo *h = death_row->hashinfo;
  const u16 snum = sk->sk_num;

  if (snum) {
    // Already bound: hash it, unless others share the port and the tuple
    // needs checking.
    inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    local_bh_disable();
    if (tb && tb->owners.first == sk_bind_link(sk) && !sk_bind_link(sk)->next) {
      inet_ehash_nolisten(sk, nullptr);
      local_bh_enable();
      return 0;
    }
    local_bh_enable();
    return check(death_row, sk, snum, nullptr);
  }

  static u32 hint;
  int low, high;
  inet_get_local_port_range(&init_net, &low, &high);
  const u32 remaining = (u32)(high - low) + 1;
  const u32 offset = (hint + port_offset) & ~1u;
  inet_timewait_sock *tw = nullptr;
  inet_bind_bucket *tb = nullptr;
  u32 i;
  u16 port = 0;
  local_bh_disable();
  for (i = 0; i < remaining; i++) {
    port = (u16)(low + (i + offset) % remaining);
    if (port_reserved(&init_net, port)) continue;
    inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
    tb = bind_bucket_find(head, port);
    if (tb) {
      // Ports bind() handed out are never taken over by connect().
      if (tb->fastreuse >= 0 || tb->fastreuseport >= 0) continue;
      WARN_ON(!tb->owners.first);
      if (!check(death_row, sk, port, &tw)) goto ok;
      continue;
    }
    tb = inet_bind_bucket_new(h->bind_bucket_cachep, head, port);
    if (!tb) break;
    tb->fastreuse = -1;
    tb->fastreuseport = -1;
    goto ok;
  }
  local_bh_enable();
  return -EADDRNOTAVAIL;

ok:
  hint += (i + 2) & ~1u;
  inet_bind_bucket_attach(sk, tb, port);
  if (sk_nulls_unhashed(sk)) {
    inet_sk(sk)->inet_sport = cpu_to_be16(port);
    inet_ehash_nolisten(sk, tw_to_sk(tw));
  }
  if (tw) inet_twsk_bind_detach(tw, h);
  local_bh_enable();
  if (tw) inet_twsk_deschedule_put(tw);
  return 0;
}

int inet_hash_connect(inet_timewait_death_row *death_row, sock *sk) {
  u32 port_offset = 0;
  if (!sk->sk_num) port_offset = secure_ipv4_port_ephemeral(sk->sk_rcv_saddr, sk->sk_daddr, sk->sk_dport);
  return inet_hash_connect_port(death_row, sk, port_offset, inet_claim_established_tuple);
}
