// TCP's socket tables on a protocol of the tests' own: bind conflicts,
// bind()'s and connect()'s port choice, the listener score and reuse-port
// spreading, the established lookup's restart and live-reference rules,
// time-wait sockets and the reuse of their tuples.
#include <veska/bitops.h>
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/rcupdate.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>

#include "tcp_hash_test.h"
#include "tcp_script.h"

namespace {

inet_bind_bucket *bucket_of(tcp_hash_test *f, u16 port) {
  inet_bind_hashbucket *head = &f->table.bhash[inet_bhashfn(port, f->table.bhash_size)];
  for (hlist_node *n = head->chain.first; n; n = n->next) {
    inet_bind_bucket *tb = container_of(n, inet_bind_bucket, node);
    if (tb->port == port) return tb;
  }
  return nullptr;
}

// A connected-looking socket: its four-tuple set, not yet in any table.
sock *tuple_sock(be32 laddr, u16 lport, be32 raddr, u16 rport, int dev = 0) {
  sock *sk = tht_sock(laddr, 0, false, 0, dev);
  if (!sk) return nullptr;
  sk->sk_num = lport;
  inet_sk(sk)->inet_sport = cpu_to_be16(lport);
  sk->sk_daddr = raddr;
  sk->sk_dport = cpu_to_be16(rport);
  return sk;
}

sock *lookup_est(tcp_hash_test *f, be32 raddr, u16 rport, be32 laddr, u16 lport, int dif = 0) {
  rcu_read_guard g;
  return __inet_lookup_established(&init_net, &f->table, raddr, cpu_to_be16(rport), laddr, cpu_to_be16(lport), dif);
}

sock *lookup_listener(tcp_hash_test *f, be32 raddr, u16 rport, be32 laddr, u16 lport, int dif = 0) {
  rcu_read_guard g;
  return __inet_lookup_listener(&init_net, &f->table, raddr, cpu_to_be16(rport), laddr, cpu_to_be16(lport), dif);
}

sock *listener(be32 addr, u16 port, bool reuseport = false, u32 uid = 0, int dev = 0) {
  sock *sk = tht_sock(addr, 0, reuseport, uid, dev);
  if (!sk) return nullptr;
  sk->sk_num = port;
  if (inet_csk_listen_start(sk, 8)) {
    tht_drop(sk);
    return nullptr;
  }
  return sk;
}

struct reserved_ports {
  int low, high;
  reserved_ports(int l, int h) : low(l), high(h) {
    for (int p = low; p <= high; p++) __set_bit(p, init_net.ipv4.sysctl_local_reserved_ports);
  }
  ~reserved_ports() {
    for (int p = low; p <= high; p++) __clear_bit(p, init_net.ipv4.sysctl_local_reserved_ports);
  }
};

}  // namespace

SELFTEST(tcp_hash, bind_conflicts) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  const be32 any = be32{0}, a1 = tht_ip(10, 0, 0, 1), a2 = tht_ip(10, 0, 0, 2);
  struct row {
    const char *what;
    u8 o_reuse;
    bool o_reuseport, o_listen;
    u32 o_uid;
    be32 o_addr;
    int o_dev;
    u8 s_reuse;
    bool s_reuseport;
    u32 s_uid;
    be32 s_addr;
    int s_dev;
    bool relax, conflict;
  } rows[] = {
      {"no reuse, same address", 0, false, false, 0, a1, 0, 0, false, 0, a1, 0, true, true},
      {"reuse on both, relaxed", 1, false, false, 0, a1, 0, 1, false, 0, a1, 0, true, false},
      {"reuse on both, strict", 1, false, false, 0, a1, 0, 1, false, 0, a1, 0, false, true},
      {"reuse, owner listens", 1, false, true, 0, a1, 0, 1, false, 0, a1, 0, true, true},
      {"reuse only on the new socket", 0, false, false, 0, a1, 0, 1, false, 0, a1, 0, true, true},
      {"reuse-port, same uid", 0, true, false, 1000, a1, 0, 0, true, 1000, a1, 0, true, false},
      {"reuse-port, other uid", 0, true, false, 1000, a1, 0, 0, true, 1001, a1, 0, true, true},
      {"reuse-port on the owner only", 0, true, false, 1000, a1, 0, 0, false, 1000, a1, 0, true, true},
      {"other interfaces", 0, false, false, 0, a1, 2, 0, false, 0, a1, 3, true, false},
      {"one interface against none", 0, false, false, 0, a1, 2, 0, false, 0, a1, 0, true, true},
      {"other addresses", 0, false, false, 0, a1, 0, 0, false, 0, a2, 0, true, false},
      {"wildcard against an address", 0, false, false, 0, any, 0, 0, false, 0, a2, 0, true, true},
      {"address against the wildcard", 0, false, false, 0, a2, 0, 0, false, 0, any, 0, true, true},
  };
  for (const row &r : rows) {
    sock *o = tht_sock(r.o_addr, r.o_reuse, r.o_reuseport, r.o_uid, r.o_dev);
    sock *s = tht_sock(r.s_addr, r.s_reuse, r.s_reuseport, r.s_uid, r.s_dev);
    ASSERT_TRUE(o && s);
    if (r.o_listen) o->sk_state = TCP_LISTEN;
    EXPECT_EQ(inet_csk_get_port(o, 5000), 0);
    inet_bind_bucket *tb = inet_csk(o)->icsk_bind_hash;
    ASSERT_TRUE(tb);
    if (inet_csk_bind_conflict(s, tb, r.relax) != r.conflict) {
      EXPECT_STREQ(r.what, "");
    }
    // bind() agrees with the relaxed rule.
    if (r.relax) EXPECT_EQ(inet_csk_get_port(s, 5000), r.conflict ? 1 : 0);
    o->sk_state = TCP_CLOSE;
    tht_drop(s);
    tht_drop(o);
    EXPECT_TRUE(bucket_of(f, 5000) == nullptr);
  }
}

SELFTEST(tcp_hash, ephemeral_bind_halves) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  tht_port_range range(40000, 40009);
  // Address reuse 1 searches the lower half first.
  for (int i = 0; i < 5; i++) {
    sock *sk = tht_sock(be32{0}, 1);
    ASSERT_TRUE(sk);
    EXPECT_EQ(inet_csk_get_port(sk, 0), 0);
    EXPECT_TRUE(sk->sk_num >= 40000 && sk->sk_num <= 40004);
    tht_drop(sk);
  }
  // With the lower half held by sockets that refuse sharing, the upper half.
  sock *held[5];
  for (int i = 0; i < 5; i++) {
    held[i] = tht_sock();
    ASSERT_TRUE(held[i]);
    EXPECT_EQ(inet_csk_get_port(held[i], (u16)(40000 + i)), 0);
  }
  for (int i = 0; i < 4; i++) {
    sock *sk = tht_sock(be32{0}, 1);
    ASSERT_TRUE(sk);
    EXPECT_EQ(inet_csk_get_port(sk, 0), 0);
    EXPECT_TRUE(sk->sk_num >= 40005 && sk->sk_num <= 40009);
    tht_drop(sk);
  }
  // Without address reuse the whole range is one search.
  sock *any = tht_sock();
  ASSERT_TRUE(any);
  EXPECT_EQ(inet_csk_get_port(any, 0), 0);
  EXPECT_TRUE(any->sk_num >= 40005 && any->sk_num <= 40009);
  tht_drop(any);
  for (sock *sk : held) tht_drop(sk);
}

SELFTEST(tcp_hash, reserved_ports_cover_the_range) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  if (!init_net.ipv4.sysctl_local_reserved_ports) SELFTEST_SKIP("no reserved-ports bitmap");
  tht_port_range range(40000, 40009);
  reserved_ports rp(40000, 40009);
  sock *b = tht_sock();
  sock *c = tuple_sock(tht_ip(10, 0, 0, 1), 0, tht_ip(10, 0, 0, 9), 80);
  ASSERT_TRUE(b && c);
  // bind() to port 0 fails (the socket layer turns 1 into -125), connect()
  // finds no port.
  EXPECT_EQ(inet_csk_get_port(b, 0), 1);
  EXPECT_EQ(inet_hash_connect(&f->death_row, c), -EADDRNOTAVAIL);
  EXPECT_EQ(c->sk_num, 0);
  // A reserved port can still be bound explicitly.
  EXPECT_EQ(inet_csk_get_port(b, 40003), 0);
  tht_drop(b);
  tht_drop(c);
}

SELFTEST(tcp_hash, connect_never_takes_a_bound_port) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  tht_port_range range(40000, 40001);
  const be32 me = tht_ip(10, 0, 0, 1), peer = tht_ip(10, 0, 0, 9);
  sock *bound = tht_sock();
  ASSERT_TRUE(bound);
  EXPECT_EQ(inet_csk_get_port(bound, 40000), 0);
  sock *c1 = tuple_sock(me, 0, peer, 80), *c2 = tuple_sock(me, 0, peer, 80), *c3 = tuple_sock(me, 0, peer, 81);
  ASSERT_TRUE(c1 && c2 && c3);
  // Whatever the offset, the only port connect() may take is 40001.
  EXPECT_EQ(inet_hash_connect(&f->death_row, c1), 0);
  EXPECT_EQ(c1->sk_num, 40001);
  EXPECT_EQ(be16_to_cpu(inet_sk(c1)->inet_sport), 40001);
  inet_bind_bucket *tb = bucket_of(f, 40001);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->fastreuse, -1);
  EXPECT_EQ(tb->fastreuseport, -1);
  EXPECT_TRUE(lookup_est(f, peer, 80, me, 40001) == c1);
  sock_put(c1);
  // The same tuple again: no port at all. Another peer port shares 40001.
  EXPECT_EQ(inet_hash_connect(&f->death_row, c2), -EADDRNOTAVAIL);
  EXPECT_EQ(inet_hash_connect(&f->death_row, c3), 0);
  EXPECT_EQ(c3->sk_num, 40001);
  EXPECT_EQ(tb->num_owners, 2);
  tht_drop(c3);
  tht_drop(c2);
  tht_drop(c1);
  tht_drop(bound);
  EXPECT_TRUE(bucket_of(f, 40001) == nullptr && bucket_of(f, 40000) == nullptr);
}

SELFTEST(tcp_hash, listener_score_and_reuseport) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  const be32 a1 = tht_ip(10, 0, 0, 1), a2 = tht_ip(10, 0, 0, 2), peer = tht_ip(10, 0, 0, 9);
  // Without reuse-port a wildcard listener cannot share the port.
  sock *bound = listener(a1, 80);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(listener(be32{0}, 80) == nullptr);
  tht_drop(bound);
  // Both with reuse-port (one owner): different scores, so no group.
  bound = listener(a1, 80, true, 1000);
  sock *wild = listener(be32{0}, 80, true, 1000);
  ASSERT_TRUE(bound && wild);
  sock *sk = lookup_listener(f, peer, 1234, a1, 80);
  EXPECT_TRUE(sk == bound);  // score 6 against 2
  if (sk) sock_put(sk);
  sk = lookup_listener(f, peer, 1234, a2, 80);
  EXPECT_TRUE(sk == wild);
  if (sk) sock_put(sk);
  EXPECT_TRUE(lookup_listener(f, peer, 1234, a1, 81) == nullptr);
  tht_drop(wild);
  tht_drop(bound);

  // Four equal reuse-port listeners: a four-tuple always picks the same one,
  // and the tuples spread over the group.
  sock *group[4];
  for (auto &g : group) {
    g = listener(be32{0}, 8080, true, 1000);
    ASSERT_TRUE(g);
  }
  bool picked[4] = {};
  for (u16 port = 1000; port < 1064; port++) {
    sock *first = lookup_listener(f, peer, port, a1, 8080);
    ASSERT_TRUE(first);
    for (int i = 0; i < 4; i++) {
      sock *again = lookup_listener(f, peer, port, a1, 8080);
      EXPECT_TRUE(again == first);
      if (again) sock_put(again);
    }
    for (int i = 0; i < 4; i++) picked[i] |= first == group[i];
    sock_put(first);
  }
  int used = 0;
  for (bool p : picked) used += p;
  EXPECT_TRUE(used >= 3);
  for (sock *g : group) tht_drop(g);
}

SELFTEST(tcp_hash, established_lookup_restarts_and_live_refs) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  const be32 me = tht_ip(10, 0, 0, 1), peer = tht_ip(10, 0, 0, 9);
  sock *a = tuple_sock(me, 80, peer, 3000), *b = tuple_sock(me, 80, peer, 3001, 2);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(inet_ehash_nolisten(a, nullptr));
  EXPECT_TRUE(inet_ehash_nolisten(b, nullptr));
  // Exact four-tuple, and a bound interface must match.
  sock *sk = lookup_est(f, peer, 3000, me, 80);
  EXPECT_TRUE(sk == a);
  EXPECT_EQ(a->sk_refcnt, 2);
  if (sk) sock_put(sk);
  EXPECT_TRUE(lookup_est(f, peer, 3000, me, 81) == nullptr);
  EXPECT_TRUE(lookup_est(f, peer, 3001, me, 80, 3) == nullptr);
  sk = lookup_est(f, peer, 3001, me, 80, 2);
  EXPECT_TRUE(sk == b);
  if (sk) sock_put(sk);
  // A record whose count already reached 0 is never handed out.
  a->sk_refcnt = 0;
  EXPECT_TRUE(lookup_est(f, peer, 3000, me, 80) == nullptr);
  a->sk_refcnt = 1;
  inet_unhash(a);

  // The reader ends on another chain's marker: it walks again, and the
  // second walk finds the socket that arrived meanwhile.
  const u32 slot = a->sk_hash & f->table.ehash_mask;
  sock *stray = tuple_sock(me, 81, peer, 1);
  ASSERT_TRUE(stray);
  tht_mover m = {};
  m.stray = sk_nulls_node(stray);
  m.target = sk_nulls_node(a);
  m.slot = slot;
  {
    bh_guard g;
    hlist_nulls_node *n = sk_nulls_node(stray);
    n->next = nulls_marker((slot + 1) & f->table.ehash_mask);
    n->pprev = &f->table.ehash[slot].first;
    f->table.ehash[slot].first = n;
  }
  tht_mover_arm(&m);
  sk = lookup_est(f, peer, 3000, me, 80);
  EXPECT_TRUE(m.fired);
  EXPECT_TRUE(sk == a);
  if (sk) sock_put(sk);
  {
    bh_guard g;
    f->table.ehash[slot].first = nulls_marker(slot);
    m.stray->pprev = nullptr;
    m.target->pprev = nullptr;
  }
  tht_drop(stray);
  tht_drop(a);
  tht_drop(b);
}

SELFTEST(tcp_hash, timewait_bucket_lifetime_and_limits) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  const be32 me = tht_ip(10, 0, 0, 1), peer = tht_ip(10, 0, 0, 9);
  sock *sk = tht_sock(me);
  ASSERT_TRUE(sk);
  EXPECT_EQ(inet_csk_get_port(sk, 7000), 0);
  sk->sk_daddr = peer;
  sk->sk_dport = cpu_to_be16(5555);
  inet_sk(sk)->inet_sport = cpu_to_be16(7000);
  sk->sk_state = TCP_FIN_WAIT2;
  EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr));
  const int base = f->death_row.tw_count;

  // At the limit there is no time-wait socket.
  f->death_row.sysctl_max_tw_buckets = base;
  EXPECT_TRUE(inet_twsk_alloc(sk, &f->death_row, TCP_TIME_WAIT) == nullptr);
  f->death_row.sysctl_max_tw_buckets = base + 1;
  inet_timewait_sock *tw = inet_twsk_alloc(sk, &f->death_row, TCP_FIN_WAIT2);
  ASSERT_TRUE(tw);
  EXPECT_EQ(tw->tw_state, TCP_TIME_WAIT);
  EXPECT_EQ(tw->tw_substate, TCP_FIN_WAIT2);
  inet_twsk_schedule(tw, 6000);
  __inet_twsk_hashdance(tw, sk, &f->table);
  inet_twsk_put(tw);
  EXPECT_EQ(tw->tw_refcnt, 3);
  EXPECT_EQ(f->death_row.tw_count, base + 1);
  // The next one would pass the limit.
  EXPECT_TRUE(inet_twsk_alloc(sk, &f->death_row, TCP_TIME_WAIT) == nullptr);
  f->death_row.sysctl_max_tw_buckets = 64;

  // The tuple now finds the time-wait socket; the full socket gives its
  // port back, the bucket stays for the time-wait owner.
  sock *found = lookup_est(f, peer, 5555, me, 7000);
  EXPECT_TRUE(found == tw_to_sk(tw));
  EXPECT_TRUE(sk_nulls_unhashed(sk));
  sk->sk_state = TCP_CLOSE;
  inet_put_port(sk);
  inet_bind_bucket *tb = bucket_of(f, 7000);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->num_owners, 1);
  // Killing it with the lookup's reference frees tuple and bucket.
  inet_twsk_deschedule_put(tw);
  EXPECT_TRUE(bucket_of(f, 7000) == nullptr);
  EXPECT_TRUE(lookup_est(f, peer, 5555, me, 7000) == nullptr);
  EXPECT_EQ(f->death_row.tw_count, base);

  // A time-wait socket whose timer already fired: killing it later drops
  // only the caller's reference.
  EXPECT_EQ(inet_csk_get_port(sk, 7001), 0);
  inet_sk(sk)->inet_sport = cpu_to_be16(7001);
  sk->sk_state = TCP_FIN_WAIT2;
  EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr));
  tw = inet_twsk_alloc(sk, &f->death_row, TCP_TIME_WAIT);
  ASSERT_TRUE(tw);
  inet_twsk_schedule(tw, 2);
  __inet_twsk_hashdance(tw, sk, &f->table);
  // The creator's reference is kept for the end.
  sk->sk_state = TCP_CLOSE;
  inet_put_port(sk);
  tcp_script_sleep(5);
  EXPECT_FALSE(timer_pending(&tw->tw_timer));
  EXPECT_EQ(tw->tw_refcnt, 1);
  EXPECT_TRUE(bucket_of(f, 7001) == nullptr);
  EXPECT_EQ(f->death_row.tw_count, base);
  inet_twsk_deschedule_put(tw);
  EXPECT_EQ(f->death_row.tw_count, base);
  tht_drop(sk);
}

SELFTEST(tcp_hash, twsk_unique_rules) {
  tcp_hash_test *f = tcp_hash_fixture();
  ASSERT_TRUE(f);
  sock *sk = tuple_sock(tht_ip(10, 0, 0, 1), 7100, tht_ip(10, 0, 0, 9), 80);
  ASSERT_TRUE(sk);
  inet_timewait_sock *tw = inet_twsk_alloc(sk, &f->death_row, TCP_TIME_WAIT);
  ASSERT_TRUE(tw);
  tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
  tw->tw_refcnt = 1;
  const long now = (long)get_seconds();
  const int saved_reuse = sysctl_tcp_tw_reuse;
  int cell;
  struct row {
    long stamp_age;  // seconds before now; -1: no timestamp seen
    bool cell;       // an ephemeral port (connect() passes a cell)
    int reuse;
    u32 snd_nxt;
    bool unique;
    u32 write_seq;
  } rows[] = {
      {-1, false, 0, 1000, false, 0},
      {3, false, 0, 1000, true, 1000 + 65537},
      {5, true, 0, 1000, false, 0},
      {1, true, 1, 1000, false, 0},
      {2, true, 1, 1000, true, 1000 + 65537},
      {3, false, 1, 0xFFFEFFFF, true, 1},
  };
  for (const row &r : rows) {
    tcptw->tw_ts_recent_stamp = r.stamp_age < 0 ? 0 : now - r.stamp_age;
    tcptw->tw_ts_recent = 0x1234;
    tw->tw_snd_nxt = r.snd_nxt;
    sysctl_tcp_tw_reuse = r.reuse;
    tcp_sk(sk)->write_seq = 0;
    const int refs = tw->tw_refcnt;
    bool got = tcp_twsk_unique(sk, tw_to_sk(tw), r.cell ? &cell : nullptr);
    EXPECT_EQ(got, r.unique);
    EXPECT_EQ(tcp_sk(sk)->write_seq, r.write_seq);
    EXPECT_EQ(tw->tw_refcnt, refs + (r.unique ? 1 : 0));
    if (r.unique) EXPECT_EQ(tcp_sk(sk)->rx_opt.ts_recent, 0x1234u);
  }
  sysctl_tcp_tw_reuse = saved_reuse;
  tw->tw_refcnt = 1;
  f->death_row.tw_count++;  // as scheduling would have counted it
  inet_twsk_remove(tw);
  tht_drop(sk);
}
