// The inet peer store (tree balance, lookups, collection, the token
// bucket, records being removed) and the IPv4 identification counters.
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_ident.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>

namespace {

bool store_started() { return ip_idents != nullptr; }

be32 addr(u32 host) { return cpu_to_be32(0x0a500000 | host); }  // 10.80.x.x

// Checks order, heights and balance below `p`; returns its height, or -1.
int check_subtree(const inet_peer *p, const inet_peer *lo, const inet_peer *hi, int *nodes) {
  if (p->avl_left == p) return 0;  // the sentinel links to itself
  if (lo && be32_to_cpu(p->daddr.a4[0]) <= be32_to_cpu(lo->daddr.a4[0])) return -1;
  if (hi && be32_to_cpu(p->daddr.a4[0]) >= be32_to_cpu(hi->daddr.a4[0])) return -1;
  int lh = check_subtree(p->avl_left, lo, p, nodes);
  int rh = check_subtree(p->avl_right, p, hi, nodes);
  if (lh < 0 || rh < 0) return -1;
  if (lh - rh > 1 || rh - lh > 1) return -1;
  int h = (lh > rh ? lh : rh) + 1;
  if ((int)p->avl_height != h) return -1;
  (*nodes)++;
  return h;
}

// A base of the test's own; its records go to the collector at the end.
struct test_base {
  inet_peer_base base;
  test_base() { inet_peer_base_init(&base); }
  ~test_base() { inetpeer_invalidate_tree(&base); }
  test_base(const test_base &) = delete;
  test_base &operator=(const test_base &) = delete;
};

}  // namespace

SELFTEST(inet_peer, create_lookup_and_bucket) {
  if (!store_started()) {
    __st->skip = "IPv4 is not started";
    return;
  }
  test_base tb;
  EXPECT_TRUE(inet_getpeer_v4(&tb.base, addr(1), 0) == nullptr);
  EXPECT_EQ(tb.base.total, 0);
  inet_peer *p = inet_getpeer_v4(&tb.base, addr(1), 1);
  EXPECT_TRUE(p != nullptr);
  if (!p) return;
  EXPECT_EQ(p->refcnt, 1);
  EXPECT_EQ(p->metrics[0], ~0u);
  EXPECT_EQ(tb.base.total, 1);
  // The head start fills the bucket: six messages at once, then none.
  int allowed = 0;
  for (int i = 0; i < 7; i++) allowed += inet_peer_xrlim_allow(p, 1000);
  EXPECT_EQ(allowed, 6);
  EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 1000));
  inet_peer *again = inet_getpeer_v4(&tb.base, addr(1), 0);
  EXPECT_TRUE(again == p);
  EXPECT_EQ(p->refcnt, 2);
  inet_putpeer(again);
  inet_putpeer(p);
  EXPECT_EQ(p->refcnt, 0);
  EXPECT_EQ(tb.base.total, 1);
}

SELFTEST(inet_peer, tree_stays_balanced) {
  if (!store_started()) {
    __st->skip = "IPv4 is not started";
    return;
  }
  test_base tb;
  // Ascending, then descending, then interleaved keys: the worst orders for
  // an unbalanced tree.
  constexpr int N = 600;
  for (int i = 0; i < N; i++) {
    u32 k = i < 200 ? (u32)i : i < 400 ? (u32)(1000 - i) : (u32)(2000 + (i * 37) % 500);
    inet_peer *p = inet_getpeer_v4(&tb.base, addr(k), 1);
    if (p) inet_putpeer(p);
  }
  int nodes = 0;
  int h = check_subtree(tb.base.root, nullptr, nullptr, &nodes);
  EXPECT_TRUE(h > 0);
  EXPECT_EQ(nodes, tb.base.total);
  EXPECT_EQ(tb.base.total, N);
  // An AVL tree of 600 nodes is at most 1.44 log2(600) high.
  EXPECT_TRUE(h <= 13);
}

SELFTEST(inet_peer, collection_at_threshold) {
  if (!store_started()) {
    __st->skip = "IPv4 is not started";
    return;
  }
  test_base tb;
  inet_peer *a = inet_getpeer_v4(&tb.base, addr(10), 1);
  inet_peer *b = inet_getpeer_v4(&tb.base, addr(20), 1);
  if (!a || !b) return;
  inet_putpeer(a);  // unreferenced, released just now
  int saved = inet_peer_threshold;
  // Below the threshold a fresh release survives a miss walking past it.
  inet_peer *c = inet_getpeer_v4(&tb.base, addr(5), 1);
  EXPECT_EQ(tb.base.total, 3);
  // At the threshold the time-to-live is 0: the next miss collects it,
  // but never a record still referenced.
  inet_peer_threshold = 3;
  inet_peer *d = inet_getpeer_v4(&tb.base, addr(11), 1);
  EXPECT_EQ(tb.base.total, 3);
  EXPECT_TRUE(inet_getpeer_v4(&tb.base, addr(10), 0) == nullptr);
  inet_peer *b2 = inet_getpeer_v4(&tb.base, addr(20), 0);
  EXPECT_TRUE(b2 == b);
  inet_peer_threshold = saved;
  int nodes = 0;
  EXPECT_TRUE(check_subtree(tb.base.root, nullptr, nullptr, &nodes) > 0);
  EXPECT_EQ(nodes, tb.base.total);
  inet_peer *held[] = {b, b2, c, d};
  for (inet_peer *p : held)
    if (p) inet_putpeer(p);
}

SELFTEST(inet_peer, removed_record_is_not_revived) {
  if (!store_started()) {
    __st->skip = "IPv4 is not started";
    return;
  }
  test_base tb;
  inet_peer *p = inet_getpeer_v4(&tb.base, addr(42), 1);
  if (!p) return;
  inet_putpeer(p);
  // As a collection in progress leaves it.
  p->refcnt = -1;
  inet_peer *q = inet_getpeer_v4(&tb.base, addr(42), 1);
  EXPECT_TRUE(q != nullptr && q != p);
  if (q) EXPECT_EQ(q->refcnt, 1);
  EXPECT_EQ(tb.base.total, 1);
  if (q) inet_putpeer(q);
}

SELFTEST(ip_ident, reservations) {
  if (!store_started()) {
    __st->skip = "IPv4 is not started";
    return;
  }
  // Interrupts off: the tick cannot move between the reservations.
  irq_save_guard g;
  constexpr u32 H = 0x1234;
  (void)ip_idents_reserve(H, 1);
  u32 a = ip_idents_reserve(H, 3);
  u32 b = ip_idents_reserve(H, 1);
  EXPECT_EQ(b, a + 3);
  // Hashes equal modulo 2048 share the counter.
  u32 c = ip_idents_reserve(H + IP_IDENTS_SZ, 4);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(ip_idents_reserve(H, 1), c + 4);
  // After an idle gap of N ticks the next block starts 0 to N-1 further on.
  const u32 gaps[] = {1, 50, 3000};
  for (u32 gap : gaps) {
    u32 i = H & (IP_IDENTS_SZ - 1);
    u32 before = ip_idents[i];
    ip_tstamps[i] = (u32)jiffies - gap;
    u32 got = ip_idents_reserve(H, 1);
    EXPECT_TRUE(got - before < gap);
    EXPECT_EQ(ip_idents[i], got + 1);
  }
  // The header gets the low 16 bits, consecutive for one flow in a tick.
  iphdr h = {};
  h.saddr = addr(1);
  h.daddr = addr(2);
  h.protocol = 17;
  __ip_select_ident(&init_net, &h, 1);
  u16 first = be16_to_cpu(h.id);
  __ip_select_ident(&init_net, &h, 2);
  EXPECT_EQ(be16_to_cpu(h.id), (u16)(first + 1));
  __ip_select_ident(&init_net, &h, 1);
  EXPECT_EQ(be16_to_cpu(h.id), (u16)(first + 3));
}
