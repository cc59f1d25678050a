// Cost of one established-table hit in emulated instructions (the count
// register ticks once per two): 1,000 connections hashed into a table as
// large as TCP's, each looked up once by its four-tuple.
#include <veska/inet_hashtables.h>
#include <veska/irqflags.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <mips/mipsregs.h>

#include "bench_window.h"

namespace {

constexpr u32 CONNS = 1000;

u32 next_rand(u32 *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

}  // namespace

SELFTEST(tcp_bench, ehash_lookup) {
  inet_hashinfo h = {};
  h.ehash_mask = tcp_hashinfo.ehash_mask;
  h.ehash = (hlist_nulls_head *)kmalloc((h.ehash_mask + 1) * sizeof(hlist_nulls_head), GFP_KERNEL);
  // Table entries are read through their common head only.
  auto *conns = (sock_common *)kzalloc(CONNS * sizeof(sock_common), GFP_KERNEL);
  if (!h.ehash || !conns) {
    kfree(h.ehash);
    kfree(conns);
    SELFTEST_SKIP("not enough memory");
  }
  for (u32 i = 0; i <= h.ehash_mask; i++) INIT_HLIST_NULLS_HEAD(&h.ehash[i], i);
  u32 seed = 0x7c9a11;
  const be32 local = cpu_to_be32(0x0ae70101);
  for (u32 i = 0; i < CONNS; i++) {
    sock *sk = (sock *)&conns[i];
    sk->sk_rcv_saddr = local;
    sk->sk_num = (u16)(80 + (i & 3));
    sk->sk_daddr = cpu_to_be32(0x0ae70000 | (next_rand(&seed) & 0xffff));
    sk->sk_dport = cpu_to_be16((u16)(1024 + i));
    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_refcnt = 1;
    sk->sk_hash = inet_sock_ehash(sk);
    hlist_nulls_add_head_rcu(sk_nulls_node(sk), &h.ehash[sk->sk_hash & h.ehash_mask]);
  }
  u32 ticks = 0;
  int misses = 0;
  {
    irq_save_guard ig;
    rcu_read_guard rcu;
    selftest_bench_begin();
    for (u32 i = 0; i < CONNS; i++) {
      const sock *want = (sock *)&conns[i];
      u32 start = read_c0_count();
      sock *got = __inet_lookup_established(&init_net, &h, want->sk_daddr, want->sk_dport, local,
                                            cpu_to_be16(want->sk_num), 0);
      ticks += read_c0_count() - start;
      misses += got != want;
      if (got) __sock_put(got);
    }
    selftest_bench_end();
  }
  EXPECT_EQ(misses, 0);
  for (u32 i = 0; i < CONNS; i++) EXPECT_EQ(conns[i].sk_refcnt, 1);
  printk("tcp_ehash_lookup %u instructions\n", ticks * 2 / CONNS);
  kfree(conns);
  kfree(h.ehash);
}
