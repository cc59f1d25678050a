// The policy database on the initial namespace: selector matching, chain
// placement and order, replacement, indexes, flush and walks, growth and
// threshold rebuilds, lifetimes (run by calling the timer's function after
// moving the add time back), per-socket policies, and the key-manager
// registry's notifications and queries with fixture managers.
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/net_namespace.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/workqueue.h>
#include <veska/xfrm.h>

namespace {

// Cases build policies with make(), put them into init_net's shared database and read chains,
// counters, indexes and dead flags straight from net()->xfrm. The reference from make() stays with
// the case through insertion, deletion and flush, so a dead policy can still be inspected until
// the closing xfrm_pol_put. db_fixture empties the database around a case. Key manager cases
// register static callback tables that write to the globals log1 and log2, so a case that reads a
// log clears it first. Table growth and threshold rebuilds run as queued work, which must be
// flushed before their result is read.
net_namespace *net() { return &init_net; }

// The casts come before the shifts because a promoted int shifted by 24 would reach the sign bit
// for a first byte of 128 or more. ip4(10, 1, 0, 5) is 0x0a010005 in host order and lies in memory
// as the bytes 10, 1, 0, 5.
u32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d).raw; }

// Takes the destination first and expects addresses already in network order, as ip4() gives them.
// Ports, masks, protocol and interface stay zero and constrain nothing, so sel4(0, 0, 0, 0)
// matches a whole IPv4 flow.
xfrm_flow_selector sel4(u32 d, u8 dl, u32 s, u8 sl) {
  xfrm_flow_selector sel = {};
  sel.daddr.a4 = d;
  sel.saddr.a4 = s;
  sel.prefixlen_d = dl;
  sel.prefixlen_s = sl;
  sel.family = 2;
  return sel;
}

// Returns null when allocation fails, so callers assert before inserting. The default mark has
// mask 0 and thus compares no bits.
xfrm_policy *make(const xfrm_flow_selector &sel, u32 prio = 0, xfrm_mark_rule mark = {0, 0}) {
  xfrm_policy *p = xfrm_policy_alloc(net(), GFP_KERNEL);
  if (!p) return nullptr;
  p->selector = sel;
  p->family = sel.family;
  p->priority = prio;
  p->mark = mark;
  return p;
}

// Compares node addresses, so it tells whether this very object is linked, not an equal one. It
// takes no lock; callers flush queued resize or rebuild work first.
bool on_chain(hlist_head *chain, const xfrm_policy *p) {
  hlist_node *n;
  hlist_for_each(n, chain) if (n == &p->bydst) return true;
  return false;
}

// Every case starts and ends with an empty database and index generator 0,
// so that generated indexes are the same whatever ran before.
struct db_fixture {
  // The flush result is dropped because an already empty database answers -ESRCH.
  db_fixture() {
    (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, false);
    net()->xfrm.idx_generator = 0;
  }
  ~db_fixture() {
    (void)xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, false);
    // Waits for a resize that the case's inserts may have queued, so that it does not run on into
    // the next case.
    flush_work(&net()->xfrm.policy_hash_work);
    net()->xfrm.idx_generator = 0;
  }
};

// A fixture key manager that records what it hears.
struct km_log {
  int polexpire[2];  // soft, hard
  int last_dir;
  int acquires;
  // Returned unchanged by the acquire callback, so a case sets the answer before it queries.
  int acquire_result;
  // Counts calls of the new_mapping callbacks.
  int notifies;
  u32 last_event, last_data;
};
km_log log1, log2;

int km1_notify_policy(xfrm_policy *, int dir, const xfrm_km_event *c) {
  // The event's data picks the slot: zero is a soft expiry, anything else a hard one.
  log1.polexpire[c->data ? 1 : 0]++;
  log1.last_dir = dir;
  return 0;
}
int km1_acquire(xfrm_state *, xfrm_policy_template *, xfrm_policy *) {
  log1.acquires++;
  return log1.acquire_result;
}
int km2_acquire(xfrm_state *, xfrm_policy_template *, xfrm_policy *) {
  log2.acquires++;
  return log2.acquire_result;
}
// Refuses the mapping, which makes the walk go on to the next manager.
int km_new_mapping_fail(xfrm_state *, xfrm_address *, be16) {
  log1.notifies++;
  return -EINVAL;
}
int km_new_mapping_ok(xfrm_state *, xfrm_address *, be16) {
  log2.notifies++;
  return 0;
}
int km1_new_mapping_ok(xfrm_state *, xfrm_address *, be16) {
  log1.notifies++;
  return 0;
}
// key_manager_queries swaps new_mapping for the failing callback and later puts this one back, so
// the table is not constant between cases.
xfrm_key_manager fixture_km1 = {
    .kms = {},
    .id = "fixture1",
    .notify = nullptr,
    .acquire = km1_acquire,
    .compile_policy = nullptr,
    .new_mapping = km1_new_mapping_ok,
    .notify_policy = km1_notify_policy,
    .report = nullptr,
    .unused = nullptr,
    .is_alive = nullptr,
};
xfrm_key_manager fixture_km2 = {
    .kms = {},
    .id = "fixture2",
    .notify = nullptr,
    .acquire = km2_acquire,
    .compile_policy = nullptr,
    .new_mapping = km_new_mapping_ok,
    .notify_policy = nullptr,
    .report = nullptr,
    .unused = nullptr,
    .is_alive = nullptr,
};

}  // namespace

// Changes one or two selector fields per step, so each result hangs on what was just set. The
// selector is rebuilt where earlier port settings would otherwise still decide the match.
SELFTEST(xfrm_policy, selector_matching) {
  flow4 f = {};
  f.daddr = be32{ip4(10, 1, 0, 5)};
  f.saddr = be32{ip4(10, 0, 0, 9)};
  f.flowi4_proto = 6;
  f.fl4_sport = cpu_to_be16(1000);
  f.fl4_dport = cpu_to_be16(80);
  f.flowi4_oif = 3;

  xfrm_flow_selector s = sel4(ip4(10, 1, 0, 0), 24, ip4(10, 0, 0, 0), 24);
  EXPECT_TRUE(xfrm_flow_selector_match(&s, &f, 2));
  // With all 32 bits compared, host 5 of the flow differs from host 0 of the selector; under /24
  // that byte was ignored.
  s.prefixlen_d = 32;
  EXPECT_FALSE(xfrm_flow_selector_match(&s, &f, 2));
  s = sel4(0, 0, 0, 0);
  EXPECT_TRUE(xfrm_flow_selector_match(&s, &f, 2));
  // Ports under their masks; protocol and interface 0 are wildcards.
  s.dport = cpu_to_be16(80);
  s.dport_mask = cpu_to_be16(0xffff);
  EXPECT_TRUE(xfrm_flow_selector_match(&s, &f, 2));
  s.dport = cpu_to_be16(81);
  EXPECT_FALSE(xfrm_flow_selector_match(&s, &f, 2));
  // Only the high byte counts now: 81 is 0x0051 and 80 is 0x0050, and both give 0 under 0xff00.
  s.dport_mask = cpu_to_be16(0xff00);
  EXPECT_TRUE(xfrm_flow_selector_match(&s, &f, 2));
  s = sel4(0, 0, 0, 0);
  s.proto = 17;
  EXPECT_FALSE(xfrm_flow_selector_match(&s, &f, 2));
  s.proto = 6;
  // The protocol matches again, so the interface alone (4 against the flow's 3) causes the
  // refusal.
  s.ifindex = 4;
  EXPECT_FALSE(xfrm_flow_selector_match(&s, &f, 2));
  s.ifindex = 3;
  EXPECT_TRUE(xfrm_flow_selector_match(&s, &f, 2));
  // Other families never match.
  EXPECT_FALSE(xfrm_flow_selector_match(&s, &f, 7));

  // Port values by protocol: (proto, uli bytes, want dport, want sport).
  struct port_case {
    u8 proto;
    // Raw bytes as they lie in the flow's union. For protocol 17 the first two give source 0x1234
    // and the last two destination 0x0035; for protocol 1 byte 0 becomes the source value 8 and
    // byte 1 the destination value 3; for 89 both values read as 0 although the bytes are not
    // zero.
    u8 uli[4];
    u16 dport, sport;
  } cases[] = {
      {17, {0x12, 0x34, 0x00, 0x35}, 0x35, 0x1234},
      {132, {0, 1, 0, 2}, 2, 1},
      {136, {0, 7, 0, 9}, 9, 7},
      {1, {8, 3, 0, 0}, 3, 8},
      {135, {5, 0, 0, 0}, 0, 5},
      {47, {0xaa, 0xbb, 0xcc, 0xdd}, 0xccdd, 0xaabb},
      {89, {1, 2, 3, 4}, 0, 0},
  };
  for (const port_case &c : cases) {
    flow4 g = {};
    g.flowi4_proto = c.proto;
    memcpy(&g.uli, c.uli, 4);
    xfrm_flow_selector t = sel4(0, 0, 0, 0);
    t.dport = cpu_to_be16(c.dport);
    t.sport = cpu_to_be16(c.sport);
    // Full masks make an expected 0 a real comparison and not a wildcard.
    t.dport_mask = t.sport_mask = cpu_to_be16(0xffff);
    EXPECT_TRUE(xfrm_flow_selector_match(&t, &g, 2));
    t.sport = cpu_to_be16((u16)(c.sport + 1));
    EXPECT_FALSE(xfrm_flow_selector_match(&t, &g, 2));
  }

  // IPv6: whole words, then the partial word; ICMPv6 code and type.
  flow6 f6 = {};
  u8 d6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(f6.daddr.s6_addr, d6, 16);
  f6.flowi6_proto = 58;
  f6.fl6_icmp_type = 128;
  f6.fl6_icmp_code = 0;
  xfrm_flow_selector s6 = {};
  s6.family = AF_INET6;
  memcpy(s6.daddr.bytes, d6, 16);
  s6.daddr.bytes[7] = 0x00;  // differs in bits 56-63
  // 48 bits end after byte 5, so the changed byte 7 is not looked at.
  s6.prefixlen_d = 48;
  EXPECT_TRUE(xfrm_flow_selector_match(&s6, &f6, 10));
  // 60 bits take in the upper half of byte 7, where 0xc meets 0. At 56 bits the comparison stops
  // just before that byte.
  s6.prefixlen_d = 60;
  EXPECT_FALSE(xfrm_flow_selector_match(&s6, &f6, 10));
  s6.prefixlen_d = 56;
  EXPECT_TRUE(xfrm_flow_selector_match(&s6, &f6, 10));
  // The ICMPv6 type is matched in the place of the source port, so 128 passes and 129 fails.
  s6.sport = cpu_to_be16(128);
  s6.sport_mask = cpu_to_be16(0xffff);
  EXPECT_TRUE(xfrm_flow_selector_match(&s6, &f6, 10));
  s6.sport = cpu_to_be16(129);
  EXPECT_FALSE(xfrm_flow_selector_match(&s6, &f6, 10));
}

SELFTEST(xfrm_policy, chains_and_order) {
  db_fixture fx;
  // The hash thresholds are 32 bits here, so a /24 pair goes to the direction's inexact chain
  // while the /32 pair below is hashed.
  xfrm_policy *inexact = make(sel4(ip4(10, 0, 0, 0), 24, ip4(10, 1, 0, 0), 24));
  xfrm_policy *exact = make(sel4(ip4(10, 0, 0, 1), 32, ip4(10, 1, 0, 1), 32));
  ASSERT_TRUE(inexact && exact);
  EXPECT_EQ(xfrm_policy_insert(1, inexact, 0), 0);
  EXPECT_EQ(xfrm_policy_insert(1, exact, 0), 0);
  EXPECT_TRUE(on_chain(&net()->xfrm.policy_inexact[1], inexact));
  EXPECT_FALSE(on_chain(&net()->xfrm.policy_inexact[1], exact));
  EXPECT_TRUE(on_chain(xfrm_policy_chain_for_selector(net(), &exact->selector, 2, 1), exact));

  // Equal priorities keep insertion order; a better priority goes first.
  xfrm_policy *a = make(sel4(ip4(10, 2, 0, 0), 16, 0, 0), 5);
  xfrm_policy *b = make(sel4(ip4(10, 3, 0, 0), 16, 0, 0), 5);
  xfrm_policy *c = make(sel4(ip4(10, 4, 0, 0), 16, 0, 0), 1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(xfrm_policy_insert(0, a, 0), 0);
  EXPECT_EQ(xfrm_policy_insert(0, b, 0), 0);
  EXPECT_EQ(xfrm_policy_insert(0, c, 0), 0);
  // All three have short prefixes and share one chain. The lower number is the better priority, so
  // c with 1 precedes a and b with 5.
  hlist_node *n = net()->xfrm.policy_inexact[0].first;
  EXPECT_EQ(n, &c->bydst);
  EXPECT_EQ(n->next, &a->bydst);
  EXPECT_EQ(n->next->next, &b->bydst);
  // Drops only the references from make(). The policies stay linked until the fixture's flush
  // removes them.
  xfrm_pol_put(inexact);
  xfrm_pol_put(exact);
  xfrm_pol_put(a);
  xfrm_pol_put(b);
  xfrm_pol_put(c);
}

SELFTEST(xfrm_policy, replace_marks_and_indexes) {
  db_fixture fx;
  xfrm_flow_selector s = sel4(ip4(10, 0, 0, 1), 32, ip4(10, 0, 0, 2), 32);
  xfrm_policy *p1 = make(s);
  ASSERT_TRUE(p1);
  EXPECT_EQ(xfrm_policy_insert(1, p1, 0), 0);
  EXPECT_EQ(p1->index, 1u);  // first generated index of direction 1
  xfrm_policy *q = make(sel4(ip4(10, 9, 0, 1), 32, 0, 0));
  ASSERT_TRUE(q);
  EXPECT_EQ(xfrm_policy_insert(0, q, 0), 0);
  // The low three bits hold the direction and the generator steps by 8: 0 | 1 is 1, then 8 | 0 is
  // 8, then 16 | 2 is 18.
  EXPECT_EQ(q->index, 8u);
  xfrm_policy *r = make(sel4(ip4(10, 9, 0, 2), 32, 0, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(xfrm_policy_insert(2, r, 0), 0);
  EXPECT_EQ(r->index, 18u);

  // Exclusive add of the same selector fails and changes nothing.
  xfrm_policy *dup = make(s);
  ASSERT_TRUE(dup);
  // The last argument makes the insert exclusive. On failure dup is still unlinked and can be
  // inserted again below.
  EXPECT_EQ(xfrm_policy_insert(1, dup, 1), -EEXIST);
  EXPECT_EQ(net()->xfrm.policy_count[1], 1u);
  // An update keeps the index and kills the old policy.
  EXPECT_EQ(xfrm_policy_insert(1, dup, 0), 0);
  EXPECT_EQ(dup->index, 1u);
  EXPECT_TRUE(p1->walk.dead);
  EXPECT_EQ(net()->xfrm.policy_count[1], 1u);
  // The replacement already unlinked p1, so deleting it by pointer finds nothing, even though dup
  // has the same selector and index.
  EXPECT_EQ(xfrm_policy_delete(p1, 1), -ENOENT);

  // Equal selectors under different marks are kept side by side.
  xfrm_policy *m1 = make(s, 0, {0x1, 0xff});
  xfrm_policy *m2 = make(s, 0, {0x2, 0xff});
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(xfrm_policy_insert(0, m1, 1), 0);
  EXPECT_EQ(xfrm_policy_insert(0, m2, 1), 0);
  EXPECT_FALSE(m1->walk.dead);
  // Starts nonzero, so a later 0 must have been written by the lookup.
  int err = 1;
  // Mark 0x2 under mask 0xff equals m2's value but not m1's, so the mark alone tells the two equal
  // selectors apart.
  xfrm_policy *got = xfrm_policy_bysel_ctx(net(), 0x2, 0, 0, &s, nullptr, 0, &err);
  EXPECT_EQ(got, m2);
  EXPECT_EQ(err, 0);
  if (got) xfrm_pol_put(got);

  // Lookups by index: wrong direction bits, found, and delete.
  got = xfrm_policy_byid(net(), 0, 0, 0, 9, 0, &err);
  EXPECT_EQ(got, (xfrm_policy *)nullptr);
  EXPECT_EQ(err, -ENOENT);
  // Finds dup under the index it took over from p1, and the delete flag unlinks it. The returned
  // reference keeps it readable for the dead check and has its own put.
  got = xfrm_policy_byid(net(), 0, 0, 1, 1, 1, &err);
  EXPECT_EQ(got, dup);
  EXPECT_EQ(err, 0);
  if (got) {
    EXPECT_TRUE(got->walk.dead);
    xfrm_pol_put(got);
  }
  xfrm_policy *all[] = {p1, q, r, dup, m1, m2};
  for (xfrm_policy *p : all) xfrm_pol_put(p);
}

SELFTEST(xfrm_policy, flush_keeps_socket_policies) {
  db_fixture fx;
  EXPECT_EQ(xfrm_policy_flush(net(), 0, false), -ESRCH);
  // Zeroed, so that the policy slots of the socket start out null.
  sock *sk = (sock *)kzalloc(sizeof(sock), GFP_KERNEL);
  xfrm_policy *sp = make(sel4(0, 0, 0, 0));
  xfrm_policy *p = make(sel4(ip4(1, 2, 3, 4), 32, 0, 0));
  ASSERT_TRUE(sk && sp && p);
  EXPECT_EQ(xfrm_socket_policy_set(sk, 1, sp), 0);
  EXPECT_EQ(xfrm_policy_insert(1, p, 0), 0);
  xfrm_spdinfo si;
  xfrm_spd_getinfo(net(), &si);
  EXPECT_EQ(si.outcnt, 1u);
  EXPECT_EQ(si.outscnt, 1u);
  EXPECT_EQ(si.spdhmcnt, 1048576u);
  EXPECT_EQ(xfrm_policy_flush(net(), 0, false), 0);
  // The socket policy still exists, yet the flush finds nothing to do: such policies do not count
  // as flushable.
  EXPECT_EQ(xfrm_policy_flush(net(), 0, false), -ESRCH);
  xfrm_spd_getinfo(net(), &si);
  EXPECT_EQ(si.outcnt, 0u);
  EXPECT_EQ(si.outscnt, 1u);

  // A clone copies the listener's policy; replacing kills the old one;
  // freeing the socket deletes what it carries.
  sock *child = (sock *)kzalloc(sizeof(sock), GFP_KERNEL);
  ASSERT_TRUE(child);
  EXPECT_EQ(xfrm_sk_policies_clone(child, sk), 0);
  auto *cp = (xfrm_policy *)child->sk_policy[1];
  ASSERT_TRUE(cp != nullptr);
  EXPECT_NE(cp, sp);
  EXPECT_EQ(cp->index, sp->index);
  // Socket policies are counted three slots above their direction, so direction 1 lands in slot 4.
  // The listener and its clone make two.
  EXPECT_EQ(net()->xfrm.policy_count[4], 2u);
  xfrm_policy *sp2 = make(sel4(0, 0, 0, 0));
  ASSERT_TRUE(sp2);
  // Pairs with the put right after the dead check; the reference from make() is dropped separately
  // at the end.
  xfrm_pol_hold(sp);
  EXPECT_EQ(xfrm_socket_policy_set(sk, 1, sp2), 0);
  EXPECT_TRUE(sp->walk.dead);
  xfrm_pol_put(sp);
  // Still two: sp2 took the place of sp on the listener, and the clone keeps its own copy.
  EXPECT_EQ(net()->xfrm.policy_count[4], 2u);
  xfrm_sk_free_policy(child);
  xfrm_sk_free_policy(sk);
  EXPECT_EQ(net()->xfrm.policy_count[4], 0u);
  EXPECT_EQ(sk->sk_policy[1], (void *)nullptr);
  xfrm_pol_put(p);
  xfrm_pol_put(sp);
  xfrm_pol_put(sp2);
  kfree(sk);
  kfree(child);
}

namespace {
struct walk_ctx {
  int calls;
  // Number of the call, counted from 1, that returns -EBUSY. Since calls is raised before the
  // comparison, 0 never fails.
  int fail_at;
  int first_count;
  xfrm_policy *first;
};
int walk_cb(xfrm_policy *p, int, int count, void *data) {
  auto *c = (walk_ctx *)data;
  if (c->calls++ == 0) {
    c->first = p;
    c->first_count = count;
  }
  return c->calls == c->fail_at ? -EBUSY : 0;
}
}  // namespace

SELFTEST(xfrm_policy, walks_resume) {
  db_fixture fx;
  xfrm_policy *ps[4];
  for (int i = 0; i < 4; i++) {
    ps[i] = make(sel4(ip4(10, 7, 0, (u8)i), 32, 0, 0));
    ASSERT_TRUE(ps[i]);
    EXPECT_EQ(xfrm_policy_insert(1, ps[i], 0), 0);
  }
  xfrm_policy_walker w;
  // Initialising with this type is accepted; the walk itself is what refuses it.
  xfrm_policy_walk_init(&w, 2);
  walk_ctx c = {0, 0, 0, nullptr};
  EXPECT_EQ(xfrm_policy_walk(net(), &w, walk_cb, &c), -EINVAL);
  xfrm_policy_walk_init(&w, 0);
  // Visits ps[3], ps[2] and ps[1], and the callback fails on the third.
  c = {0, 3, 0, nullptr};
  EXPECT_EQ(xfrm_policy_walk(net(), &w, walk_cb, &c), -EBUSY);
  // The newest is at the head: the third visited is ps[1].
  c = {0, 0, 0, nullptr};
  EXPECT_EQ(xfrm_policy_walk(net(), &w, walk_cb, &c), 0);
  // The entry whose callback failed is offered again, so a caller that ran out of room loses
  // nothing. The count resumes at 2, for the two entries already passed, and ps[1] and ps[0] make
  // two calls.
  EXPECT_EQ(c.first, ps[1]);
  EXPECT_EQ(c.first_count, 2);
  EXPECT_EQ(c.calls, 2);
  EXPECT_EQ(xfrm_policy_walk(net(), &w, walk_cb, &c), 0);  // finished
  xfrm_policy_walk_done(&w, net());
  for (xfrm_policy *p : ps) xfrm_pol_put(p);
  xfrm_policy_walker empty;
  xfrm_policy_walk_init(&empty, 0);
  (void)xfrm_policy_flush(net(), 0, false);
  c = {0, 0, 0, nullptr};
  // A fresh walk over an empty database gives -ENOENT, whereas the finished walk above gave 0.
  EXPECT_EQ(xfrm_policy_walk(net(), &empty, walk_cb, &c), -ENOENT);
}

SELFTEST(xfrm_policy, growth_and_rebuild) {
  db_fixture fx;
  xfrm_policy *ps[9];
  for (int i = 0; i < 9; i++) {
    ps[i] = make(sel4(ip4(10, 8, 0, (u8)i), 32, ip4(10, 9, 0, 1), 32));
    ASSERT_TRUE(ps[i]);
    EXPECT_EQ(xfrm_policy_insert(1, ps[i], 0), 0);
  }
  // Growth is queued by the inserts, so the masks may still be the old ones before this returns.
  flush_work(&net()->xfrm.policy_hash_work);
  EXPECT_EQ(net()->xfrm.policy_bydst[1].hmask, 15u);
  EXPECT_EQ(net()->xfrm.policy_idx_hmask, 15u);
  // Lookups compute the chain with the new mask, so a policy left on its old bucket would no
  // longer be found.
  for (xfrm_policy *p : ps)
    EXPECT_TRUE(on_chain(xfrm_policy_chain_for_selector(net(), &p->selector, 2, 1), p));

  // Thresholds of 24 bits hash /24 selectors too; re-insertion goes
  // oldest first, so equal priorities keep their order.
  xfrm_policy *a = make(sel4(ip4(10, 5, 5, 1), 32, ip4(10, 6, 6, 1), 32), 3);
  xfrm_policy *b = make(sel4(ip4(10, 5, 5, 2), 32, ip4(10, 6, 6, 2), 32), 3);
  xfrm_policy *c = make(sel4(ip4(10, 5, 5, 0), 24, ip4(10, 6, 6, 0), 24), 3);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(xfrm_policy_insert(1, a, 0), 0);
  EXPECT_EQ(xfrm_policy_insert(1, b, 0), 0);
  EXPECT_EQ(xfrm_policy_insert(1, c, 0), 0);
  netns_ipsec *x = &net()->xfrm;
  EXPECT_TRUE(on_chain(&x->policy_inexact[1], c));
  // Both thresholds change under the write lock, so a reader that follows the seqlock does not use
  // a mixed pair.
  write_seqlock(&x->hthresh_lock);
  x->hthresh_lbits4 = x->hthresh_rbits4 = 24;
  write_sequnlock(&x->hthresh_lock);
  xfrm_policy_hash_rebuild(net());
  flush_work(&x->policy_hthresh_work);
  EXPECT_FALSE(on_chain(&x->policy_inexact[1], c));
  // With 24 bits only 10.5.5 and 10.6.6 enter the hash, so all three share a bucket. Should the ps
  // policies fall there too, their priority 0 sorts them ahead, not between a, b and c.
  hlist_head *chain = xfrm_policy_chain_for_selector(net(), &c->selector, 2, 1);
  EXPECT_TRUE(on_chain(chain, a));
  EXPECT_TRUE(a->bydst.next == &b->bydst);
  EXPECT_TRUE(b->bydst.next == &c->bydst);
  for (xfrm_policy *p : ps)
    EXPECT_TRUE(on_chain(xfrm_policy_chain_for_selector(net(), &p->selector, 2, 1), p));
  // The thresholds belong to the namespace and db_fixture does not reset them, so they are
  // restored here for later cases.
  write_seqlock(&x->hthresh_lock);
  x->hthresh_lbits4 = x->hthresh_rbits4 = 32;
  write_sequnlock(&x->hthresh_lock);
  xfrm_policy_hash_rebuild(net());
  flush_work(&x->policy_hthresh_work);
  EXPECT_TRUE(on_chain(&x->policy_inexact[1], c));
  xfrm_pol_put(c);
  for (xfrm_policy *p : ps) xfrm_pol_put(p);
  xfrm_pol_put(a);
  xfrm_pol_put(b);
}

namespace {
// Runs the lifetime timer as its expiry would: no longer pending, owning
// the timer's reference.
void fire(xfrm_policy *p) {
  // A pending timer owns a reference, which the handler takes over once del_timer has removed it.
  // If nothing was pending there is none to take over, so one is added for the handler to drop.
  if (!del_timer(&p->timer)) xfrm_pol_hold(p);
  p->timer.function(p->timer.data);
}
}  // namespace

SELFTEST(xfrm_policy, lifetimes) {
  db_fixture fx;
  log1 = {};
  EXPECT_EQ(xfrm_register_km(&fixture_km1), 0);
  xfrm_policy *p = make(sel4(ip4(10, 3, 3, 3), 32, 0, 0));
  ASSERT_TRUE(p);
  p->lft.soft_add_expires_seconds = 2;
  p->lft.hard_add_expires_seconds = 4;
  EXPECT_EQ(xfrm_policy_insert(1, p, 0), 0);
  u64 added = p->curlft.add_time;
  // Before the soft limit nothing is said.
  fire(p);
  EXPECT_EQ(log1.polexpire[0], 0);
  // The age is now at least 2 seconds: the soft limit is reached, the hard limit of 4 is not.
  p->curlft.add_time = added - 2;
  fire(p);
  EXPECT_EQ(log1.polexpire[0], 1);
  EXPECT_EQ(log1.last_dir, 1);
  EXPECT_FALSE(p->walk.dead);
  p->curlft.add_time = added - 4;
  fire(p);
  EXPECT_EQ(log1.polexpire[1], 1);
  EXPECT_TRUE(p->walk.dead);
  EXPECT_EQ(net()->xfrm.policy_count[1], 0u);

  // Use limits count from the add time until the first use.
  xfrm_policy *u = make(sel4(ip4(10, 3, 3, 4), 32, 0, 0));
  ASSERT_TRUE(u);
  u->lft.hard_use_expires_seconds = 5;
  EXPECT_EQ(xfrm_policy_insert(1, u, 0), 0);
  // The policy was never used, so its add time stands in, and 6 seconds exceed the limit of 5.
  u->curlft.add_time -= 6;
  fire(u);
  EXPECT_TRUE(u->walk.dead);
  // The log was not cleared in between, so this is the second hard expiry of the case.
  EXPECT_EQ(log1.polexpire[1], 2);
  EXPECT_EQ(xfrm_unregister_km(&fixture_km1), 0);
  xfrm_pol_put(p);
  xfrm_pol_put(u);
}

SELFTEST(xfrm_policy, key_manager_queries) {
  xfrm_km_event ev = {0, 0, 0, XFRM_MSG_ACQUIRE, net()};
  // These results hold only while no manager is registered, which is why cases must unregister
  // theirs.
  EXPECT_EQ(km_query(nullptr, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(km_new_mapping(nullptr, nullptr, cpu_to_be16(0)), -EINVAL);
  EXPECT_EQ(km_report(net(), 50, nullptr, nullptr), -EINVAL);
  EXPECT_FALSE(km_is_alive(&ev));

  log1 = {};
  log2 = {};
  log1.acquire_result = -EINVAL;
  log2.acquire_result = 0;
  fixture_km1.new_mapping = km_new_mapping_fail;
  // Registration order is walk order: the failing manager has to come first for the second to be
  // reached.
  EXPECT_EQ(xfrm_register_km(&fixture_km1), 0);
  EXPECT_EQ(xfrm_register_km(&fixture_km2), 0);
  // One success is enough, although the first manager returned -EINVAL.
  EXPECT_EQ(km_query(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(log1.acquires, 1);
  EXPECT_EQ(log2.acquires, 1);
  // The walk of new mappings stops at the first manager that handled it.
  EXPECT_EQ(km_new_mapping(nullptr, nullptr, cpu_to_be16(0)), 0);
  EXPECT_EQ(log1.notifies, 1);
  EXPECT_EQ(log2.notifies, 1);
  fixture_km1.new_mapping = km1_new_mapping_ok;
  log2.notifies = 0;
  EXPECT_EQ(km_new_mapping(nullptr, nullptr, cpu_to_be16(0)), 0);
  EXPECT_EQ(log1.notifies, 2);
  EXPECT_EQ(log2.notifies, 0);
  // Now both managers fail, so the query does too.
  log2.acquire_result = -EINVAL;
  EXPECT_EQ(km_query(nullptr, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(xfrm_unregister_km(&fixture_km2), 0);
  EXPECT_EQ(xfrm_unregister_km(&fixture_km1), 0);
}

namespace {
// A manager that unregisters itself from inside a notification: the list
// walk must still be able to step past it afterwards.
bool self_unreg_done;
// Declared ahead because the table and the callback refer to each other.
int self_unreg_policy(xfrm_policy *, int, const xfrm_km_event *);
xfrm_key_manager fixture_km3 = {
    .kms = {},
    .id = "fixture3",
    .notify = nullptr,
    .acquire = km2_acquire,
    .compile_policy = nullptr,
    .new_mapping = nullptr,
    .notify_policy = self_unreg_policy,
    .report = nullptr,
    .unused = nullptr,
    .is_alive = nullptr,
};
int self_unreg_policy(xfrm_policy *, int, const xfrm_km_event *) {
  // Unlinking only: the grace period waits until the walk has returned.
  {
    bh_guard g;
    // The removed entry keeps its forward pointer, which lets the running walk step on to
    // fixture_km1.
    list_del_rcu(&fixture_km3.kms);
  }
  self_unreg_done = true;
  return 0;
}
}  // namespace

SELFTEST(xfrm_policy, unregister_during_notification) {
  log1 = {};
  self_unreg_done = false;
  // Registered first, so that fixture_km1 stands behind the entry that removes itself.
  EXPECT_EQ(xfrm_register_km(&fixture_km3), 0);
  EXPECT_EQ(xfrm_register_km(&fixture_km1), 0);
  xfrm_policy *p = make(sel4(0, 0, 0, 0));
  ASSERT_TRUE(p);
  // The policy was never inserted, so no deletion will mark it dead before its last put.
  p->walk.dead = 1;
  km_policy_expired(p, 1, 1, 0);
  EXPECT_TRUE(self_unreg_done);
  EXPECT_EQ(log1.polexpire[1], 1);  // the walk went on past the leaving manager
  // Takes the place of xfrm_unregister_km for fixture_km3, which is already unlinked: readers that
  // may still hold the entry finish first.
  synchronize_rcu();
  EXPECT_EQ(xfrm_unregister_km(&fixture_km1), 0);
  xfrm_pol_put(p);
}
