// The routing trie: longest-prefix lookups with backtracking, TOS and
// priority order, error types, route changes with their flags, deletion and
// suffix lengths, dumps that resume, and a long random run checked against
// a brute-force reference, the node-size rules and the memory baseline.
#include <veska/netdevice.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "fib_test.h"
#include "netdev_test_dev.h"

namespace {

struct test_table {
  fib_table *tb;
  explicit test_table(u32 id) : tb(fib_table_alloc(id, nullptr)) {}
  ~test_table() {
    if (tb) fib_test_table_destroy(tb);
  }
};

struct test_dev {
  net_device *dev;
  explicit test_dev(const char *name) : dev(test_netdev_register(name, true)) {}
  ~test_dev() {
    if (dev) test_netdev_destroy(dev);
  }
};

}  // namespace

SELFTEST(fib_trie, longest_prefix_and_backtracking) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  test_table t(100);
  ASSERT_TRUE(d.dev && t.tb);
  int oif = d.dev->ifindex;
  fib_result res;

  EXPECT_EQ(fib_test_lookup(t.tb, ip4(10, 1, 2, 3), &res), -EAGAIN);  // empty table

  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(10, 0, 0, 0), .plen = 8, .prio = 1, .oif = oif}), 0);
  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(10, 1, 0, 0), .plen = 16, .prio = 2, .oif = oif}), 0);
  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(10, 1, 2, 128), .plen = 25, .prio = 3, .oif = oif}), 0);
  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(192, 168, 1, 0), .plen = 24, .prio = 4, .oif = oif}), 0);

  struct {
    be32 dst;
    int err;
    u8 plen;
  } cases[] = {
      {ip4(10, 1, 2, 3), 0, 16},     {ip4(10, 1, 2, 200), 0, 25}, {ip4(10, 2, 0, 1), 0, 8},
      {ip4(10, 255, 255, 255), 0, 8}, {ip4(192, 168, 1, 77), 0, 24}, {ip4(192, 168, 2, 1), -EAGAIN, 0},
      {ip4(11, 0, 0, 1), -EAGAIN, 0},
  };
  for (auto &c : cases) {
    int err = fib_test_lookup(t.tb, c.dst, &res);
    EXPECT_EQ(err, c.err);
    if (!err && !c.err) {
      EXPECT_EQ(res.prefixlen, c.plen);
      EXPECT_EQ(res.type, RTN_UNICAST);
      EXPECT_EQ(res.table, t.tb);
      EXPECT_EQ(fib_result_dev(&res), d.dev);
    }
  }

  // A default route matches everything the others do not.
  EXPECT_EQ(fib_test_add(t.tb, {.dst = {}, .plen = 0, .prio = 9, .oif = oif}), 0);
  EXPECT_EQ(t.tb->tb_num_default, 1);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(11, 0, 0, 1), &res), 0);
  EXPECT_EQ(res.prefixlen, 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(255, 255, 255, 254), &res), 0);
  EXPECT_EQ(res.prefixlen, 0);
  EXPECT_EQ(fib_test_del(t.tb, {.dst = {}, .plen = 0, .type = 0, .scope = RT_SCOPE_NOWHERE}), 0);
  EXPECT_EQ(t.tb->tb_num_default, 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(11, 0, 0, 1), &res), -EAGAIN);
}

SELFTEST(fib_trie, tos_priority_and_error_types) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  test_table t(101);
  ASSERT_TRUE(d.dev && t.tb);
  int oif = d.dev->ifindex;
  fib_result res;

  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(20, 0, 0, 0), .plen = 8, .tos = 0, .prio = 7, .oif = oif}), 0);
  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(20, 0, 0, 0), .plen = 8, .tos = 16, .prio = 8, .oif = oif}), 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(20, 1, 1, 1), &res, 16), 0);
  EXPECT_EQ(res.fi->fib_priority, 8u);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(20, 1, 1, 1), &res, 8), 0);
  EXPECT_EQ(res.fi->fib_priority, 7u);

  // The smaller priority number comes first and wins.
  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(30, 0, 0, 0), .plen = 8, .prio = 10, .oif = oif}), 0);
  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(30, 0, 0, 0), .plen = 8, .prio = 5, .oif = oif}), 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(30, 0, 0, 1), &res), 0);
  EXPECT_EQ(res.fi->fib_priority, 5u);

  // An error type stops the search, even with a shorter prefix behind it.
  struct {
    u8 type;
    int err;
  } types[] = {{RTN_BLACKHOLE, -EINVAL}, {RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES},
               {RTN_THROW, -EAGAIN},     {RTN_REFUSED, -EACCES}};
  for (auto &c : types) {
    EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(30, 9, 0, 0), .plen = 16, .type = c.type, .scope = 0}), 0);
    EXPECT_EQ(fib_test_lookup(t.tb, ip4(30, 9, 1, 1), &res), c.err);
    EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(30, 9, 0, 0), .plen = 16, .type = c.type, .scope = RT_SCOPE_NOWHERE}),
              0);
  }
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(30, 9, 1, 1), &res), 0);
  EXPECT_EQ(res.prefixlen, 8);

  // The nexthop interface must match a flow's output interface.
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(30, 0, 0, 1), &res, 0, oif + 100), -EAGAIN);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(30, 0, 0, 1), &res, 0, oif), 0);
}

SELFTEST(fib_trie, change_flags_and_errors) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  test_dev d2("fibt%d");
  test_table t(102);
  ASSERT_TRUE(d.dev && d2.dev && t.tb);
  int oif = d.dev->ifindex, oif2 = d2.dev->ifindex;
  fib_result res;

  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(10, 0, 0, 1), .plen = 8, .oif = oif}), -EINVAL);  // host bits
  EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(10, 0, 0, 0), .plen = 33, .oif = oif}), -EINVAL);
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(10, 0, 0, 1), .plen = 8}), -EINVAL);

  fib_route_desc a = {.dst = ip4(40, 0, 0, 0), .plen = 8, .prio = 3, .oif = oif};
  EXPECT_EQ(fib_test_add(t.tb, a), 0);
  // The identical route again: it shares the record, and is refused.
  EXPECT_EQ(fib_test_add(t.tb, a), -EEXIST);
  a.nlflags = NLM_F_CREATE | NLM_F_APPEND;
  EXPECT_EQ(fib_test_add(t.tb, a), -EEXIST);
  a.nlflags = NLM_F_CREATE | NLM_F_EXCL;
  EXPECT_EQ(fib_test_add(t.tb, a), -EEXIST);
  a.nlflags = NLM_F_CREATE | NLM_F_REPLACE;
  EXPECT_EQ(fib_test_add(t.tb, a), 0);  // first of its run: nothing to do

  // Append puts the equal-key route behind, without append in front.
  fib_route_desc b = {.dst = ip4(40, 0, 0, 0), .plen = 8, .prio = 3, .oif = oif2, .nlflags = NLM_F_CREATE | NLM_F_APPEND};
  EXPECT_EQ(fib_test_add(t.tb, b), 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(40, 1, 1, 1), &res), 0);
  EXPECT_EQ(fib_result_dev(&res), d.dev);
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(40, 0, 0, 0), .plen = 8, .type = 0, .scope = RT_SCOPE_NOWHERE, .oif = oif2}), 0);
  b.nlflags = NLM_F_CREATE;
  EXPECT_EQ(fib_test_add(t.tb, b), 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(40, 1, 1, 1), &res), 0);
  EXPECT_EQ(fib_result_dev(&res), d2.dev);

  // Replace with an equal key but a new record takes the first's place.
  fib_route_desc r = {.dst = ip4(40, 0, 0, 0), .plen = 8, .prio = 3, .type = RTN_UNICAST, .oif = oif,
                      .nlflags = NLM_F_REPLACE};
  EXPECT_EQ(fib_test_add(t.tb, r), -EEXIST);  // the same route exists, but not first
  r.oif = 0;
  r.type = RTN_BLACKHOLE;
  r.scope = 0;
  EXPECT_EQ(fib_test_add(t.tb, r), 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(40, 1, 1, 1), &res), -EINVAL);

  // Replace with no equal route: create inserts, without it -ENOENT.
  fib_route_desc n = {.dst = ip4(41, 0, 0, 0), .plen = 8, .prio = 3, .oif = oif, .nlflags = NLM_F_REPLACE};
  EXPECT_EQ(fib_test_add(t.tb, n), -ENOENT);
  n.nlflags = NLM_F_REPLACE | NLM_F_CREATE;
  EXPECT_EQ(fib_test_add(t.tb, n), 0);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(41, 2, 2, 2), &res), 0);

  // Deletions that match nothing.
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(42, 0, 0, 0), .plen = 8}), -ESRCH);
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(41, 0, 0, 0), .plen = 8, .prio = 4, .scope = RT_SCOPE_NOWHERE}), -ESRCH);
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(41, 0, 0, 0), .plen = 8, .type = RTN_LOCAL, .scope = RT_SCOPE_NOWHERE}),
            -ESRCH);
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(41, 0, 0, 0), .plen = 8, .type = 0, .scope = RT_SCOPE_NOWHERE,
                                .oif = oif2}),
            -ESRCH);
}

SELFTEST(fib_trie, leaf_suffix_follows_deletions) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  test_table t(103);
  ASSERT_TRUE(d.dev && t.tb);
  int oif = d.dev->ifindex;
  fib_result res;
  // One leaf (key 50.0.0.0) holding /8, /16 and /24.
  static constexpr u8 plens[] = {8, 16, 24};
  for (u8 plen : plens) EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(50, 0, 0, 0), .plen = plen, .oif = oif}), 0);
  fib_trie_node *tp;
  fib_trie_node *l = trie_find_node(t.tb->tb_trie, &tp, 0x32000000);
  ASSERT_TRUE(l != nullptr);
  EXPECT_EQ(l->slen, 24);
  // Removing a middle prefix keeps the suffix length; the last one lowers it.
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(50, 0, 0, 0), .plen = 16, .type = 0, .scope = RT_SCOPE_NOWHERE}), 0);
  EXPECT_EQ(l->slen, 24);
  EXPECT_EQ(fib_test_del(t.tb, {.dst = ip4(50, 0, 0, 0), .plen = 8, .type = 0, .scope = RT_SCOPE_NOWHERE}), 0);
  EXPECT_EQ(l->slen, 8);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(50, 0, 0, 9), &res), 0);
  EXPECT_EQ(res.prefixlen, 24);
  EXPECT_EQ(fib_test_lookup(t.tb, ip4(50, 1, 0, 9), &res), -EAGAIN);
}

namespace {

// A dump of one table into buffers too small for all of it.
int dump_count(fib_table *tb, unsigned bufsize, int *calls) {
  skbuff *req = alloc_skb(NLMSG_SPACE(sizeof(rtmsg)), GFP_KERNEL);
  if (!req) return -1;
  nlmsghdr *nlh = nlmsg_put(req, 0, 1, RTM_GETROUTE, sizeof(rtmsg), NLM_F_DUMP);
  memset(nlmsg_data(nlh), 0, sizeof(rtmsg));
  netlink_dump_state cb = {};
  cb.skb = req;
  cb.nlh = nlh;
  int messages = 0;
  *calls = 0;
  for (;;) {
    skbuff *skb = alloc_skb(bufsize, GFP_KERNEL);
    if (!skb) break;
    skb_reserve(skb, skb_tailroom(skb) - (int)bufsize);  // exactly bufsize of room
    int ret = fib_trie_dump(tb, skb, &cb);
    ++*calls;
    int rem = (int)skb->len;
    for (nlmsghdr *m = (nlmsghdr *)skb->data; nlmsg_ok(m, rem); m = nlmsg_next(m, &rem)) messages++;
    bool empty = skb->len == 0;
    kfree_skb(skb);
    if (ret >= 0 || empty || *calls > 100) break;
  }
  kfree_skb(req);
  return messages;
}

}  // namespace

SELFTEST(fib_trie, dump_resumes_in_a_leaf) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  test_table t(104);
  ASSERT_TRUE(d.dev && t.tb);
  int oif = d.dev->ifindex;
  // Five aliases on one leaf and three other leaves: a buffer with room for
  // about two messages stops inside the leaf.
  for (u32 p = 1; p <= 5; p++) EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(60, 0, 0, 0), .plen = 8, .prio = p, .oif = oif}), 0);
  for (u8 i = 1; i <= 3; i++) EXPECT_EQ(fib_test_add(t.tb, {.dst = ip4(61, i, 0, 0), .plen = 16, .oif = oif}), 0);
  int calls = 0;
  EXPECT_EQ(dump_count(t.tb, 4096, &calls), 8);
  EXPECT_EQ(calls, 1);
  // Messages are 60 bytes: two fit in 130, so the first call stops after
  // the second alias of the five-alias leaf.
  EXPECT_EQ(dump_count(t.tb, 130, &calls), 8);
  EXPECT_EQ(calls, 4);
}

// --- the random run ----------------------------------------------------------------

namespace {

struct ref_route {
  u32 key;
  u8 plen, tos, type, table;
  u32 prio;
  bool live;
};

constexpr int REF_MAX = 3000;
constexpr u8 TOSES[] = {0, 8, 16};

struct xorshift {
  u32 s;
  u32 next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

bool covers(const ref_route &r, u32 dst) { return r.plen == 0 || ((dst ^ r.key) >> (32 - r.plen)) == 0; }

// The reference answer: longest prefix, then larger TOS, then smaller
// priority; an error type answers with its error.
int ref_lookup(const ref_route *refs, int n, u8 table, u32 dst, u8 tos, const ref_route **out) {
  const ref_route *best = nullptr;
  for (int i = 0; i < n; i++) {
    const ref_route &r = refs[i];
    if (!r.live || r.table != table || !covers(r, dst)) continue;
    if (r.tos && r.tos != tos) continue;
    if (!best || r.plen > best->plen || (r.plen == best->plen && (r.tos > best->tos ||
                                                                   (r.tos == best->tos && r.prio < best->prio))))
      best = &r;
  }
  *out = best;
  if (!best) return -EAGAIN;
  return fib_props[best->type].error;
}

// Node rules: counts and parents right, suffix lengths cover the children,
// no node left that the inflate or halve tests would rebuild.
struct node_check {
  int bad_counts = 0, bad_slen = 0, rebuildable = 0, nodes = 0, leaves = 0;
  void walk(fib_trie_node *n, fib_trie_node *parent) {
    if (trie_is_leaf(n)) {
      leaves++;
      if (n->parent != parent) bad_counts++;
      return;
    }
    nodes++;
    if (n->parent != parent) bad_counts++;
    unsigned long len = 1ul << n->bits;
    u32 empty = 0, full = 0;
    u8 slen = n->pos;
    for (unsigned long i = 0; i < len; i++) {
      fib_trie_node *c = trie_children(n)[i];
      if (!c) {
        empty++;
        continue;
      }
      if (!trie_is_leaf(c) && c->pos + c->bits == n->pos) full++;
      if (c->slen > slen) slen = c->slen;
      walk(c, n);
    }
    if (empty != n->empty_children || full != n->full_children) bad_counts++;
    if (n->slen < slen) bad_slen++;
    bool top = parent->pos == 32;
    unsigned long used_in = len - empty + full;
    bool inflate = used_in > 1 && n->pos && 50 * used_in >= len * (top ? 30 : 50);
    unsigned long used_h = len - empty;
    bool halve = used_h > 1 && n->bits > 1 && 100 * used_h < len * (top ? 15 : 25);
    // A node left with one child is allowed: when an inflate empties a
    // split half, the new node is not looked at again in the same rebuild.
    if (inflate || halve) rebuildable++;
  }
};

}  // namespace

SELFTEST(fib_trie, random_run_matches_reference) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  ASSERT_TRUE(d.dev);
  int oif = d.dev->ifindex;
  rcu_barrier();
  unsigned objs0 = fib_trie_objects_live, infos0 = fib_info_live_count();

  fib_table *tabs[3];
  for (u8 i = 0; i < 3; i++) tabs[i] = fib_table_alloc(110 + i, nullptr);
  ASSERT_TRUE(tabs[0] && tabs[1] && tabs[2]);

  ref_route *refs = (ref_route *)kzalloc(sizeof(ref_route) * REF_MAX, GFP_KERNEL);
  ASSERT_TRUE(refs != nullptr);
  int nref = 0;
  xorshift rng = {0x1234567u};
  u32 bases[48];
  for (u32 &b : bases) b = rng.next();

  int mismatches = 0, errors = 0, lookups = 0, inserted = 0, deleted = 0;
  auto check = [&](u32 dst, u8 tos, u8 table) {
    const ref_route *want;
    int werr = ref_lookup(refs, nref, table, dst, tos, &want);
    fib_result res;
    int err = fib_test_lookup(tabs[table], cpu_to_be32(dst), &res, tos);
    lookups++;
    if (err != werr) {
      mismatches++;
      return;
    }
    if (!err && (res.prefixlen != want->plen || res.fi->fib_priority != want->prio || res.type != want->type))
      mismatches++;
  };

  for (int op = 0; op < 10000; op++) {
    u32 r = rng.next();
    u8 table = (u8)(r % 3);
    bool del = nref > 0 && (r >> 8) % 100 < 45;
    if (del) {
      ref_route &victim = refs[(r >> 16) % (u32)nref];
      if (!victim.live) continue;
      fib_route_desc s = {.dst = cpu_to_be32(victim.key), .plen = victim.plen, .tos = victim.tos,
                          .prio = victim.prio, .type = victim.type, .scope = RT_SCOPE_NOWHERE};
      if (fib_test_del(tabs[victim.table], s) != 0) errors++;
      victim.live = false;
      deleted++;
    } else {
      u32 base = bases[(r >> 8) % 48] ^ (rng.next() & 0x00ff00ff & (rng.next() | 0xffff00ff));
      u8 plen = (u8)(rng.next() % 33);
      u32 key = plen ? base & ~(u32)((1ull << (32 - plen)) - 1) : 0;
      u8 tosi = (u8)(rng.next() % 3);
      u32 prio = 1 + tosi * 3 + rng.next() % 3;
      u32 t = rng.next() % 20;
      u8 type = t == 0 ? RTN_BLACKHOLE : t == 1 ? RTN_UNREACHABLE : RTN_UNICAST;
      bool exists = false;
      for (int i = 0; i < nref; i++) {
        const ref_route &e = refs[i];
        if (e.live && e.table == table && e.key == key && e.plen == plen && e.tos == TOSES[tosi] && e.prio == prio)
          exists = true;
      }
      fib_route_desc s = {.dst = cpu_to_be32(key), .plen = plen, .tos = TOSES[tosi], .prio = prio, .type = type,
                          .scope = (u8)(type == RTN_UNICAST ? RT_SCOPE_HOST : 0),
                          .oif = type == RTN_UNICAST ? oif : 0, .nlflags = NLM_F_CREATE | NLM_F_EXCL};
      int err = fib_test_add(tabs[table], s);
      if (err != (exists ? -EEXIST : 0)) errors++;
      if (!exists && !err) {
        // Reuse a dead slot so the reference stays small.
        int slot = nref;
        for (int i = 0; i < nref; i++)
          if (!refs[i].live) {
            slot = i;
            break;
          }
        if (slot == nref && nref < REF_MAX) nref++;
        if (slot < REF_MAX) refs[slot] = {key, plen, TOSES[tosi], type, table, prio, true};
        inserted++;
      }
    }
    // One lookup near a base after every change, a sweep now and then.
    check(bases[rng.next() % 48] ^ (rng.next() & 0x00ff00ff), TOSES[rng.next() % 3], (u8)(rng.next() % 3));
    if (op % 2000 == 1999) {
      for (int i = 0; i < 200; i++)
        check(bases[i % 48] ^ (rng.next() & 0x0f0f0f0f), TOSES[i % 3], (u8)(i % 3));
      for (auto *tb : tabs) {
        node_check nc;
        fib_trie_node *top = trie_children(tb->tb_trie)[0];
        if (top) nc.walk(top, tb->tb_trie);
        EXPECT_EQ(nc.bad_counts, 0);
        EXPECT_EQ(nc.bad_slen, 0);
        EXPECT_EQ(nc.rebuildable, 0);
      }
    }
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(inserted > 3000 && deleted > 2000);
  EXPECT_TRUE(lookups > 10000);

  // Delete everything that is left; the memory returns to its baseline.
  for (int i = 0; i < nref; i++) {
    ref_route &e = refs[i];
    if (!e.live) continue;
    fib_route_desc s = {.dst = cpu_to_be32(e.key), .plen = e.plen, .tos = e.tos, .prio = e.prio, .type = e.type,
                        .scope = RT_SCOPE_NOWHERE};
    EXPECT_EQ(fib_test_del(tabs[e.table], s), 0);
  }
  for (auto *tb : tabs) {
    EXPECT_TRUE(trie_children(tb->tb_trie)[0] == nullptr);
    EXPECT_EQ(tb->tb_num_default, 0);
    fib_table_free(tb);
  }
  kfree(refs);
  rcu_barrier();
  EXPECT_EQ(fib_trie_objects_live, objs0);
  EXPECT_EQ(fib_info_live_count(), infos0);
}

SELFTEST(fib_trie, resize_with_many_routes) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  test_table t(105);
  ASSERT_TRUE(d.dev && t.tb);
  int oif = d.dev->ifindex;
  // 2048 /24s in 10.0.0.0/13: the top node inflates to many bits.
  int errs = 0;
  for (u32 i = 0; i < 2048; i++)
    if (fib_test_add(t.tb, {.dst = cpu_to_be32(0x0a000000 | i << 8), .plen = 24, .oif = oif})) errs++;
  EXPECT_EQ(errs, 0);
  fib_trie_node *top = trie_children(t.tb->tb_trie)[0];
  ASSERT_TRUE(top && !trie_is_leaf(top));
  EXPECT_TRUE(top->bits >= 8);
  node_check nc;
  nc.walk(top, t.tb->tb_trie);
  EXPECT_EQ(nc.leaves, 2048);
  EXPECT_EQ(nc.bad_counts, 0);
  EXPECT_EQ(nc.rebuildable, 0);
  fib_result res;
  int misses = 0;
  for (u32 i = 0; i < 2048; i += 7)
    if (fib_test_lookup(t.tb, cpu_to_be32(0x0a000000 | i << 8 | 5), &res) || res.prefixlen != 24) misses++;
  EXPECT_EQ(misses, 0);
  // Deleting most of them halves and collapses the nodes again.
  for (u32 i = 0; i < 2048; i++)
    if (i % 64 && fib_test_del(t.tb, {.dst = cpu_to_be32(0x0a000000 | i << 8), .plen = 24, .type = 0,
                                      .scope = RT_SCOPE_NOWHERE}))
      errs++;
  EXPECT_EQ(errs, 0);
  node_check after;
  top = trie_children(t.tb->tb_trie)[0];
  ASSERT_TRUE(top != nullptr);
  after.walk(top, t.tb->tb_trie);
  EXPECT_EQ(after.leaves, 32);
  EXPECT_EQ(after.bad_counts, 0);
  EXPECT_EQ(after.rebuildable, 0);
}

SELFTEST(fib_trie, unmerge_copies_the_local_routes) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  test_dev d("fibt%d");
  ASSERT_TRUE(d.dev);
  int oif = d.dev->ifindex;
  // A main and a local table of the test's own, sharing one trie.
  fib_table *main_tb = fib_table_alloc(RT_TABLE_MAIN, nullptr);
  ASSERT_TRUE(main_tb != nullptr);
  fib_table *local_tb = fib_table_alloc(RT_TABLE_LOCAL, main_tb);
  ASSERT_TRUE(local_tb != nullptr);
  EXPECT_EQ(local_tb->tb_trie, main_tb->tb_trie);
  EXPECT_EQ(fib_test_add(main_tb, {.dst = ip4(10, 90, 0, 0), .plen = 24, .oif = oif}), 0);
  EXPECT_EQ(fib_test_add(local_tb, {.dst = ip4(10, 90, 0, 1), .plen = 32, .type = RTN_LOCAL, .oif = oif}), 0);
  EXPECT_EQ(fib_test_add(local_tb, {.dst = ip4(10, 90, 0, 0), .plen = 24, .type = RTN_BROADCAST, .oif = oif}), 0);
  fib_result res;
  EXPECT_EQ(fib_test_lookup(main_tb, ip4(10, 90, 0, 1), &res), 0);
  EXPECT_EQ(res.type, RTN_LOCAL);  // found through the main table

  fib_table *own;
  {
    rtnl_guard lock;
    own = fib_trie_unmerge_local(local_tb);
    EXPECT_EQ(fib_trie_unmerge_local(main_tb), main_tb);  // it owns its trie
  }
  ASSERT_TRUE(own != nullptr && own != local_tb);
  EXPECT_TRUE(own->tb_trie == own->tb_root);
  EXPECT_EQ(fib_test_lookup(own, ip4(10, 90, 0, 1), &res), 0);
  EXPECT_EQ(res.type, RTN_LOCAL);
  EXPECT_EQ(fib_test_lookup(own, ip4(10, 90, 0, 7), &res), 0);
  EXPECT_EQ(res.type, RTN_BROADCAST);
  // The copies share the records without references of their own: the
  // shared trie's local aliases go without releasing them.
  EXPECT_EQ(res.fi->fib_treeref, 1);
  {
    rtnl_guard lock;
    fib_trie_flush_offloaded(main_tb);
  }
  EXPECT_EQ(fib_test_lookup(main_tb, ip4(10, 90, 0, 1), &res), 0);
  EXPECT_EQ(res.type, RTN_UNICAST);  // only the main table's own route is left
  EXPECT_EQ(res.prefixlen, 24);
  fib_table_free(local_tb);
  fib_test_table_destroy(own);
  fib_test_table_destroy(main_tb);
}
