// The state database on the initial namespace (IPv4 states added without
// initialisation), the type, mode and family registries with a fixture
// family in the free slot 40 (and 39 for cross-family cases), state
// initialisation and resolution, and the lifetime timer run by calling its
// function after moving the add time back.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/module.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/workqueue.h>
#include <veska/xfrm.h>

namespace {

// Cases add states to init_net's shared tables, change their fields by hand and check what
// lookups, updates, timers and deletion make of them. A successful xfrm_state_add takes over the
// reference from mk(), so a case that inspects a state after its deletion holds it first, and a
// state that was not taken goes through drop(). sad_fixture flushes the tables around a case,
// km_fixture registers a recording key manager, and registry_fixture installs two fixture families
// with their modes. Final destruction and table growth are queued work, so wait_gc() comes before
// checks on either.
net_namespace *net() { return &init_net; }
u32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d).raw; }
xfrm_address a4(u32 v) {
  xfrm_address a = {};
  a.a4 = v;
  return a;
}

// The SPI is given in host order, but the addresses must already be in network order. The state is
// not valid yet; cases that need that set km.state themselves.
xfrm_state *mk(u8 proto, u32 spi, u32 daddr, u32 saddr = 0, u32 reqid = 0) {
  xfrm_state *x = xfrm_state_alloc(net());
  if (!x) return nullptr;
  x->id.proto = proto;
  x->id.spi = cpu_to_be32(spi);
  x->id.daddr.a4 = daddr;
  x->props.saddr.a4 = saddr;
  x->props.family = 2;
  x->props.reqid = reqid;
  return x;
}

// A state the case made but never linked (or already deleted).
void drop(xfrm_state *x) {
  // The last put destroys the state, and one that never went through deletion has not been marked
  // dead by anyone else.
  x->km.state = XFRM_STATE_DEAD;
  xfrm_state_put(x);
}

// The type's destructor and the release of its module happen in the collection work, not in the
// last put, so counts checked earlier could still be the old ones.
void wait_gc() {
  flush_work(&net()->xfrm.state_gc_work);
  flush_work(&net()->xfrm.state_hash_work);
}

struct sad_fixture {
  // Passes 0 where flush_and_tunnels passes IPSEC_PROTO_ANY, which leaves IP-in-IP states behind.
  // An empty database answers -ESRCH, so the result is dropped.
  sad_fixture() { (void)xfrm_state_flush(net(), 0, false); }
  ~sad_fixture() {
    (void)xfrm_state_flush(net(), 0, false);
    wait_gc();
  }
};

// A fixture key manager: records state notices and answers acquires.
struct km_log {
  // Slot 0 counts soft and slot 1 hard expiries, chosen by whether the event's data is zero.
  int expire[2];
  int acquires;
  int acquire_result;
  int aevents;
  u32 last_aevent;
  // Answer of the is_alive callback. It is false after km_fixture starts, so a case that wants
  // acquires to proceed sets it afterwards.
  bool alive;
};
// Totals run on through a whole case; only the km_fixture constructor clears them.
km_log klog;
int fk_notify(xfrm_state *, const xfrm_km_event *c) {
  if (c->event == XFRM_MSG_EXPIRE) klog.expire[c->data ? 1 : 0]++;
  if (c->event == XFRM_MSG_NEWAE) {
    klog.aevents++;
    klog.last_aevent = c->data;
  }
  return 0;
}
int fk_acquire(xfrm_state *, xfrm_policy_template *, xfrm_policy *) {
  klog.acquires++;
  return klog.acquire_result;
}
bool fk_alive(const xfrm_km_event *) { return klog.alive; }
xfrm_key_manager fixture_km = {
    .kms = {},
    .id = "state-fixture",
    .notify = fk_notify,
    .acquire = fk_acquire,
    .compile_policy = nullptr,
    .new_mapping = nullptr,
    .notify_policy = nullptr,
    .report = nullptr,
    .unused = nullptr,
    .is_alive = fk_alive,
};
struct km_fixture {
  km_fixture() {
    klog = {};
    (void)xfrm_register_km(&fixture_km);
  }
  ~km_fixture() { (void)xfrm_unregister_km(&fixture_km); }
};

// Runs the timer function in the caller's context whether or not the timer is due. The return
// value, meant for the timer core, is dropped.
void fire(xfrm_state *x) { (void)x->mtimer.fn(&x->mtimer.timer); }

}  // namespace

SELFTEST(xfrm_state, add_update_delete) {
  sad_fixture fx;
  xfrm_state *x = mk(50, 0x100, ip4(10, 0, 0, 1));
  // Same protocol, SPI and destination as x, which is what makes the add clash.
  xfrm_state *dup = mk(50, 0x100, ip4(10, 0, 0, 1));
  ASSERT_TRUE(x && dup);
  EXPECT_EQ(xfrm_state_add(x), 0);
  EXPECT_EQ(xfrm_state_add(dup), -EEXIST);
  drop(dup);

  xfrm_state *u = mk(50, 0x200, ip4(10, 0, 0, 1));
  ASSERT_TRUE(u);
  // SPI 0x200 names no state, and an update does not create one. The failed call leaves u with the
  // case, which tries it again below.
  EXPECT_EQ(xfrm_state_update(u), -ESRCH);
  u->id.spi = cpu_to_be32(0x100);
  // Not valid yet.
  EXPECT_EQ(xfrm_state_update(u), -EINVAL);
  // x is still not valid here, yet the error changes from -EINVAL to -EEXIST: use as a tunnel is
  // checked before validity.
  __atomic_store_n(&x->tunnel_users, 1, __ATOMIC_RELAXED);
  EXPECT_EQ(xfrm_state_update(u), -EEXIST);
  __atomic_store_n(&x->tunnel_users, 0, __ATOMIC_RELAXED);
  x->km.state = XFRM_STATE_VALID;
  x->km.dying = 1;
  u->lft.hard_add_expires_seconds = 77;
  // A successful update consumes the caller's reference, so a second one is needed to read u
  // afterwards.
  xfrm_state_hold(u);
  // A valid state is updated in place: x takes over the limits and loses its dying mark, while u
  // itself is discarded.
  EXPECT_EQ(xfrm_state_update(u), 0);
  EXPECT_EQ(x->lft.hard_add_expires_seconds, 77u);
  EXPECT_EQ(x->km.dying, 0);
  EXPECT_EQ(u->km.state, XFRM_STATE_DEAD);
  xfrm_state_put(u);

  // An acquire state is replaced by the update.
  xfrm_mark_rule m = {0, 0};
  xfrm_address d = a4(ip4(10, 0, 0, 7)), s = a4(ip4(10, 0, 0, 8));
  xfrm_state *acq = xfrm_find_acq(net(), &m, 0, 5, 50, &d, &s, 1, 2);
  ASSERT_TRUE(acq != nullptr);
  EXPECT_EQ(acq->km.state, XFRM_STATE_ACQ);
  EXPECT_EQ(acq->lft.hard_add_expires_seconds, (u64)net()->xfrm.sysctl_acq_expires);
  // A range of one value fixes the SPI, so that r below has the same key as the acquire state.
  EXPECT_EQ(xfrm_alloc_spi(acq, 0x300, 0x300), 0);
  xfrm_state *r = mk(50, 0x300, d.a4, s.a4, 5);
  ASSERT_TRUE(r);
  // Unlike the valid state above, a placeholder is not updated in place: r itself is linked, as
  // the lookup confirms.
  EXPECT_EQ(xfrm_state_update(r), 0);
  EXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
  xfrm_state *found = xfrm_state_lookup(net(), 0, &d, cpu_to_be32(0x300), 50, 2);
  EXPECT_EQ(found, r);
  if (found) xfrm_state_put(found);
  // The update already deleted it. The put that follows drops the reference from xfrm_find_acq.
  EXPECT_EQ(xfrm_state_delete(acq), -ESRCH);
  xfrm_state_put(acq);

  xfrm_state_hold(x);
  EXPECT_EQ(xfrm_state_delete(x), 0);
  EXPECT_EQ(xfrm_state_delete(x), -ESRCH);
  xfrm_state_put(x);
}

SELFTEST(xfrm_state, acquire_replaced_by_negotiated_add) {
  sad_fixture fx;
  xfrm_mark_rule m = {0, 0};
  xfrm_address d = a4(ip4(10, 1, 0, 1)), s = a4(ip4(10, 1, 0, 2));
  xfrm_state *acq = xfrm_find_acq(net(), &m, 1, 9, 50, &d, &s, 1, 2);
  ASSERT_TRUE(acq != nullptr);
  // Without create, the same acquire is found again.
  xfrm_state *again = xfrm_find_acq(net(), &m, 1, 9, 50, &d, &s, 0, 2);
  EXPECT_EQ(again, acq);
  if (again) xfrm_state_put(again);
  // The number is assigned by hand here, so that the lookup by sequence and the later add have
  // something to match.
  acq->km.seq = xfrm_get_acqseq();
  EXPECT_NE(acq->km.seq, 0u);
  xfrm_state *byseq = xfrm_find_acq_byseq(net(), 0, acq->km.seq);
  EXPECT_EQ(byseq, acq);
  if (byseq) xfrm_state_put(byseq);
  xfrm_state *x = mk(50, 0x4444, d.a4, s.a4, 9);
  ASSERT_TRUE(x);
  x->props.mode = 1;
  x->km.seq = acq->km.seq;
  // x agrees with the acquire in sequence number, addresses, protocol, mode and reqid, so adding
  // it retires the placeholder, although the placeholder has no SPI.
  EXPECT_EQ(xfrm_state_add(x), 0);
  EXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
  xfrm_state_put(acq);
}

SELFTEST(xfrm_state, flush_and_tunnels) {
  sad_fixture fx;
  xfrm_state *ah = mk(51, 1, ip4(10, 2, 0, 1)), *esp = mk(50, 2, ip4(10, 2, 0, 1)),
             *comp = mk(108, 3, ip4(10, 2, 0, 1));
  // An IP-in-IP state without an SPI; IPSEC_PROTO_ANY does not cover its protocol.
  xfrm_state *tun = mk(4, 0, ip4(10, 2, 0, 9), ip4(10, 2, 0, 8));
  xfrm_state *used = mk(50, 5, ip4(10, 2, 0, 1));
  ASSERT_TRUE(ah && esp && comp && tun && used);
  xfrm_state *all[] = {ah, esp, comp, tun, used};
  for (xfrm_state *x : all) EXPECT_EQ(xfrm_state_add(x), 0);
  __atomic_store_n(&used->tunnel_users, 1, __ATOMIC_RELAXED);
  // Of the five states only ah, esp and comp are removed.
  EXPECT_EQ(xfrm_state_flush(net(), IPSEC_PROTO_ANY, false), 0);
  xfrmk_sadinfo si;
  xfrm_sad_getinfo(net(), &si);
  EXPECT_EQ(si.sadcnt, 2u);  // the tunnel-used state and the IP-in-IP one stay
  EXPECT_EQ(si.sadhmcnt, 1048576u);
  // Two states remain but neither may be flushed this way, which counts as finding nothing.
  EXPECT_EQ(xfrm_state_flush(net(), IPSEC_PROTO_ANY, false), -ESRCH);

  // A tunnel state at user count 2 goes with its last user.
  xfrm_state *inner = mk(50, 6, ip4(10, 2, 0, 1));
  ASSERT_TRUE(inner);
  EXPECT_EQ(xfrm_state_add(inner), 0);
  xfrm_state_hold(tun);
  __atomic_store_n(&tun->tunnel_users, 2, __ATOMIC_RELAXED);
  inner->tunnel = tun;
  xfrm_state_delete_tunnel(inner);
  EXPECT_EQ(tun->km.state, XFRM_STATE_DEAD);
  EXPECT_EQ(inner->tunnel, (xfrm_state *)nullptr);
  // A state with tunnel users survives a flush, so the count must be back at 0 before the
  // fixture's destructor runs.
  __atomic_store_n(&used->tunnel_users, 0, __ATOMIC_RELAXED);
}

SELFTEST(xfrm_state, lookups) {
  sad_fixture fx;
  xfrm_state *x = mk(50, 0x1234, ip4(10, 3, 0, 1), ip4(10, 3, 0, 2), 7);
  xfrm_state *wild = mk(50, 0x1235, ip4(10, 3, 0, 1), 0, 7);
  xfrm_state *c = mk(108, 0, ip4(10, 3, 0, 5), ip4(10, 3, 0, 6));
  ASSERT_TRUE(x && wild && c);
  x->km.state = XFRM_STATE_VALID;
  wild->km.state = XFRM_STATE_VALID;
  wild->props.flags = XFRM_STATE_WILDRECV;
  // Changed before the add, because the tables are keyed by the protocol that the state has at
  // that moment.
  c->id.proto = 4;  // keyed by address
  EXPECT_EQ(xfrm_state_add(x), 0);
  EXPECT_EQ(xfrm_state_add(wild), 0);
  EXPECT_EQ(xfrm_state_add(c), 0);
  xfrm_address d = a4(ip4(10, 3, 0, 1)), s = a4(ip4(10, 3, 0, 2));
  // The lookups run while the array is being initialised, so the loop below has to put each state
  // found. The misses differ from a hit in one argument: protocol 51 for 50, the source address as
  // destination, and family 10 for 2.
  struct {
    xfrm_state *got, *want;
  } cases[] = {
      {xfrm_state_lookup(net(), 0, &d, cpu_to_be32(0x1234), 50, 2), x},
      {xfrm_state_lookup(net(), 0, &d, cpu_to_be32(0x1234), 51, 2), nullptr},
      {xfrm_state_lookup(net(), 0, &s, cpu_to_be32(0x1234), 50, 2), nullptr},
      {xfrm_state_lookup_byspi(net(), cpu_to_be32(0x1235), 2), wild},
      {xfrm_state_lookup_byspi(net(), cpu_to_be32(0x1235), 10), nullptr},
      {xfrm_state_lookup_byaddr(net(), 0, &d, &s, 50, 2), x},
      {xfrm_stateonly_find(net(), 0, &d, &s, 2, 0, 50, 7), x},
  };
  for (auto &k : cases) {
    EXPECT_EQ(k.got, k.want);
    if (k.got) xfrm_state_put(k.got);
  }
  xfrm_address cd = a4(ip4(10, 3, 0, 5)), cs = a4(ip4(10, 3, 0, 6));
  xfrm_state *got = xfrm_state_lookup_byaddr(net(), 0, &cd, &cs, 4, 2);
  EXPECT_EQ(got, c);
  if (got) xfrm_state_put(got);
  // Valid-only: an invalid x is no longer found, and the wildcard one never.
  x->km.state = XFRM_STATE_ERROR;
  // wild is still valid and has the right destination and reqid, so the null result also shows
  // that it does not serve as a fallback.
  got = xfrm_stateonly_find(net(), 0, &d, &s, 2, 0, 50, 7);
  EXPECT_EQ(got, (xfrm_state *)nullptr);
  if (got) xfrm_state_put(got);
}

SELFTEST(xfrm_state, spi_allocation) {
  sad_fixture fx;
  xfrm_mark_rule m = {0, 0};
  xfrm_address d = a4(ip4(10, 4, 0, 1)), s = a4(ip4(10, 4, 0, 9));
  xfrm_state *a = xfrm_find_acq(net(), &m, 0, 0, 50, &d, &s, 1, 2);
  xfrm_state *b = mk(50, 0, ip4(10, 4, 0, 1));
  xfrm_state *c = mk(50, 0, ip4(10, 4, 0, 2)), *z = mk(50, 0, ip4(10, 4, 0, 3));
  ASSERT_TRUE(a && b && c && z);
  EXPECT_EQ(xfrm_alloc_spi(a, 0x100, 0x100), 0);
  EXPECT_EQ(be32_to_cpu(a->id.spi), 0x100u);
  // The new range does not contain 0x100, yet the call succeeds and leaves the SPI as it is.
  EXPECT_EQ(xfrm_alloc_spi(a, 0x200, 0x300), 0);  // already has one
  EXPECT_EQ(be32_to_cpu(a->id.spi), 0x100u);
  // The database still holds the state, so its SPI remains taken for the next check.
  xfrm_state_put(a);
  // b has the same destination and protocol, and the only value in its range is in use.
  EXPECT_EQ(xfrm_alloc_spi(b, 0x100, 0x100), -ENOENT);
  // The whole range is a range, and 0 is never handed out.
  EXPECT_EQ(xfrm_alloc_spi(c, 0, 0xffffffff), 0);
  EXPECT_NE(c->id.spi.raw, 0u);
  // The range holds nothing but 0, so no value is left to give.
  EXPECT_EQ(xfrm_alloc_spi(z, 0, 0), -ENOENT);
  // For protocol 108 the upper bound must fit in 16 bits, so 0xffff passes and 0x10000 fails. A
  // range running from 9 down to 8 is refused, and so is protocol 4.
  struct {
    u8 proto;
    u32 lo, hi;
    int want;
  } v[] = {
      {50, 1, 0xffffffff, 0}, {51, 5, 5, 0},       {108, 1, 0x10000, -EINVAL},
      {108, 1, 0xffff, 0},    {50, 9, 8, -EINVAL}, {4, 1, 2, -EINVAL},
  };
  for (auto &k : v) EXPECT_EQ(verify_spi_info(k.proto, k.lo, k.hi), k.want);
  drop(b);
  // c and z: c is in the SPI table only; delete it to unlink.
  xfrm_state_hold(c);
  {
    bh_guard g;
    hlist_del_init(&c->byspi);
  }
  drop(c);
  xfrm_state_put(c);
  drop(z);
}

SELFTEST(xfrm_state, limits_and_lifetimes) {
  sad_fixture fx;
  km_fixture kf;
  xfrm_state *x = mk(50, 0x500, ip4(10, 5, 0, 1));
  ASSERT_TRUE(x);
  x->km.state = XFRM_STATE_VALID;
  x->lft.soft_packet_limit = 2;
  x->lft.hard_packet_limit = 4;
  EXPECT_EQ(xfrm_state_add(x), 0);
  // The add took the first reference; this one keeps x readable after the timer has deleted it.
  xfrm_state_hold(x);
  x->curlft.packets = 1;
  // One packet is below both limits, but the first check also stamps the use time.
  EXPECT_EQ(xfrm_state_check_expire(x), 0);
  EXPECT_EQ(x->curlft.use_time, (u64)get_seconds());
  x->curlft.packets = 2;
  // Reaching the soft limit still lets the packet through; it only marks the state as dying and
  // sends the soft notice.
  EXPECT_EQ(xfrm_state_check_expire(x), 0);
  EXPECT_EQ(x->km.dying, 1);
  EXPECT_EQ(klog.expire[0], 1);
  x->curlft.packets = 4;
  // At the hard limit the packet is refused and the state becomes expired. Deletion and the hard
  // notice are left to the timer, hence the sleep below.
  EXPECT_EQ(xfrm_state_check_expire(x), -EINVAL);
  EXPECT_EQ(x->km.state, XFRM_STATE_EXPIRED);
  msleep(30);  // the lifetime timer fires at once
  EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
  EXPECT_EQ(klog.expire[1], 1);
  xfrm_state_put(x);

  // Soft and hard seconds after adding.
  xfrm_state *t = mk(50, 0x501, ip4(10, 5, 0, 1));
  ASSERT_TRUE(t);
  t->km.state = XFRM_STATE_VALID;
  t->lft.soft_add_expires_seconds = 10;
  t->lft.hard_add_expires_seconds = 20;
  EXPECT_EQ(xfrm_state_add(t), 0);
  xfrm_state_hold(t);
  u64 added = t->curlft.add_time;
  // At age 0 the nearest event is the soft limit in 10 seconds. The timer remembers that wait in
  // saved_tmo and flags it as pending; the soft count is still the 1 from x.
  fire(t);
  EXPECT_EQ(klog.expire[0], 1);
  EXPECT_TRUE(t->xflags & XFRM_SOFT_EXPIRE);
  EXPECT_EQ(t->saved_tmo, 10);
  // The wall clock jumps past the hard limit with the soft expiry pending:
  // the add time moves instead.
  t->curlft.add_time = added - 25;
  fire(t);
  EXPECT_NE(t->km.state, XFRM_STATE_DEAD);
  // The add time becomes now - saved_tmo - 1, that is now - 11. The age of 11 is past the soft
  // limit of 10 and short of the hard limit of 20.
  EXPECT_EQ((s32)t->curlft.add_time, (s32)get_seconds() - 11);
  EXPECT_EQ(klog.expire[0], 2);  // the soft limit is now past
  EXPECT_EQ(t->km.dying, 1);
  // The soft expiry has been reported by now, so an age of 20 is taken at face value and ends the
  // state.
  t->curlft.add_time = (u64)get_seconds() - 20;
  fire(t);
  EXPECT_EQ(t->km.state, XFRM_STATE_DEAD);
  EXPECT_EQ(klog.expire[1], 2);
  xfrm_state_put(t);

  // Use limits of a state that was never used count from now: never fire.
  xfrm_state *u = mk(50, 0x503, ip4(10, 5, 0, 1));
  ASSERT_TRUE(u);
  u->km.state = XFRM_STATE_VALID;
  u->lft.hard_use_expires_seconds = 5;
  u->lft.soft_use_expires_seconds = 2;
  EXPECT_EQ(xfrm_state_add(u), 0);
  // 100 seconds back would pass both use limits if they counted from the add time, as they do for
  // policies.
  u->curlft.add_time -= 100;
  fire(u);
  EXPECT_EQ(u->km.state, XFRM_STATE_VALID);
  EXPECT_EQ(u->km.dying, 0);
  EXPECT_EQ(klog.expire[0], 2);

  // An acquire state without SPI expires after the acquire expiry.
  xfrm_mark_rule m = {0, 0};
  xfrm_address d = a4(ip4(10, 5, 0, 7)), s = a4(ip4(10, 5, 0, 8));
  xfrm_state *acq = xfrm_find_acq(net(), &m, 0, 0, 50, &d, &s, 1, 2);
  ASSERT_TRUE(acq != nullptr);
  // Moves the age up to the hard limit that xfrm_find_acq set from the same sysctl.
  acq->curlft.add_time -= net()->xfrm.sysctl_acq_expires;
  fire(acq);
  EXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
  // The third hard expiry of this case, after x and t.
  EXPECT_EQ(klog.expire[1], 3);
  xfrm_state_put(acq);

  // The replay timer defers when nobody listens to group 5.
  xfrm_state *r = mk(50, 0x502, ip4(10, 5, 0, 1));
  ASSERT_TRUE(r);
  r->km.state = XFRM_STATE_VALID;
  EXPECT_EQ(xfrm_init_replay(r), 0);
  r->rtimer.function(r->rtimer.data);
  EXPECT_TRUE(r->xflags & XFRM_TIME_DEFER);
  // No notice went out even though fixture_km is registered and has a notify callback.
  EXPECT_EQ(klog.aevents, 0);
  // r was never added, so the case still owns it.
  drop(r);
}

SELFTEST(xfrm_state, growth_and_walks) {
  sad_fixture fx;
  // Tables never shrink: growth shows only from the first size.
  bool first_size = net()->xfrm.state_hmask == 7;
  xfrm_state *xs[9];
  // Equal addresses and distinct SPIs: the lookups after growth can tell the states apart only by
  // SPI.
  for (int i = 0; i < 9; i++) {
    xs[i] = mk(50, 0x600 + (u32)i, ip4(10, 6, 0, 1), ip4(10, 6, 0, 2));
    ASSERT_TRUE(xs[i]);
    EXPECT_EQ(xfrm_state_add(xs[i]), 0);
  }
  // The resize is queued by the adds, so the size is read only after this.
  wait_gc();
  xfrmk_sadinfo si;
  xfrm_sad_getinfo(net(), &si);
  // sadhcnt reports the mask, so one doubling from 7 gives 15. A table that had grown before may
  // be larger.
  if (first_size) EXPECT_EQ(si.sadhcnt, 15u);
  EXPECT_TRUE(si.sadhcnt >= 15u);
  EXPECT_EQ(si.sadcnt, 9u);
  xfrm_address d = a4(ip4(10, 6, 0, 1));
  // A state left on its old bucket by the resize would be missed here.
  for (int i = 0; i < 9; i++) {
    xfrm_state *got = xfrm_state_lookup(net(), 0, &d, cpu_to_be32(0x600 + (u32)i), 50, 2);
    EXPECT_EQ(got, xs[i]);
    if (got) xfrm_state_put(got);
  }
  // An IPv6 state and an address filter for 10.6.0.0/16 sources.
  xfrm_state *v6 = xfrm_state_alloc(net());
  ASSERT_TRUE(v6);
  v6->props.family = AF_INET6;
  v6->id.proto = 50;
  v6->id.spi = cpu_to_be32(0x700);
  EXPECT_EQ(xfrm_state_add(v6), 0);
  xfrm_state *other = mk(50, 0x701, ip4(10, 6, 0, 1), ip4(10, 7, 0, 2));
  ASSERT_TRUE(other);
  EXPECT_EQ(xfrm_state_add(other), 0);
  auto *f = (xfrm_state_addr_filter *)kzalloc(sizeof(xfrm_state_addr_filter), GFP_KERNEL);
  ASSERT_TRUE(f);
  f->family = 2;
  f->saddr.a4 = ip4(10, 6, 0, 0);
  f->splen = 16;
  xfrm_state_walker w;
  xfrm_state_walk_init(&w, 0, f);
  int seen = 0;
  auto cb = [](xfrm_state *x, int, void *data) -> int {
    (*(int *)data)++;
    // An error stops the walk, so a state that slipped past the filter would show in the walk's
    // result as well as in the count.
    return x->props.family == 2 && x->props.saddr.a4 == ip4(10, 6, 0, 2) ? 0 : -EINVAL;
  };
  EXPECT_EQ(xfrm_state_walk(net(), &w, cb, &seen), 0);
  EXPECT_EQ(seen, 9);
  xfrm_state_walk_done(&w, net());
}

namespace {

// The fixture family, its type and modes.
module *fixture_owner(int refs) {
  auto *m = (module *)kzalloc(sizeof(module), GFP_KERNEL);
  if (m) {
    m->state = MODULE_STATE_LIVE;
    m->refcnt = refs;
  }
  return m;
}

// Never reset, so cases compare differences and not absolute values.
int type_inits, type_dtors;
int fx_type_init(xfrm_state *x) {
  type_inits++;
  x->props.header_len = 16;
  return 0;
}
void fx_type_dtor(xfrm_state *) { type_dtors++; }
// Takes off 40 and not the 16 of header_len, so the results 1460 and 1484 for an MTU of 1500 tell
// which calculation was used.
u32 fx_type_mtu(xfrm_state *, int mtu) { return (u32)mtu - 40; }
xfrm_transform_type fx_type = {
    .description = "fixture",
    .owner = nullptr,
    .proto = 50,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = fx_type_init,
    .destructor = fx_type_dtor,
    .input = nullptr,
    .output = nullptr,
    .reject = nullptr,
    .hdr_offset = nullptr,
    .get_mtu = fx_type_mtu,
};
// Has the protocol number of fx_type, so the two compete for one slot of a family.
xfrm_transform_type fx_type2 = {
    .description = "fixture2",
    .owner = nullptr,
    .proto = 50,
    .flags = 0,
    .init_state = fx_type_init,
    .destructor = nullptr,
    .input = nullptr,
    .output = nullptr,
    .reject = nullptr,
    .hdr_offset = nullptr,
    .get_mtu = nullptr,
};
// The last two values are the mode number and its flags; the handlers stay null because these
// cases never pass packets through a mode.
xfrm_mode_handler fx_transport = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
xfrm_mode_handler fx_tunnel = {nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, 1,       XFRM_MODE_FLAG_TUNNEL};
xfrm_mode_handler fx39_transport = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
xfrm_state_family_ops fam40, fam39;

char requests[4][32];
int nrequests;
// Loads nothing and reports failure, so whatever was looked up stays absent. Counting goes on
// after four names, so readers of the array must bound their index by 4 as well as by nrequests.
int record_request(const char *name) {
  if (nrequests < 4) strscpy(requests[nrequests], name, sizeof requests[0]);
  nrequests++;
  return -ENOENT;
}

// Narrows the selector to the flow's two hosts. It states family 2 although it serves family 40,
// because the flows passed in are IPv4.
void fam_tempsel(xfrm_flow_selector *sel, const void *fl) {
  const flow4 *f = (const flow4 *)fl;
  sel->daddr.a4 = f->daddr.raw;
  sel->saddr.a4 = f->saddr.raw;
  sel->prefixlen_d = sel->prefixlen_s = 32;
  sel->family = 2;
}
void fam_temprop(xfrm_state *x, const xfrm_policy_template *t, const xfrm_address *d, const xfrm_address *s) {
  x->id = {*d, t->spi, t->proto};
  x->props.saddr = *s;
  x->props.mode = t->mode;
  x->props.reqid = t->reqid;
  // Ties the new state to the fixture family, under which the resolution case looks it up again.
  x->props.family = 40;
}

struct registry_fixture {
  int (*saved)(const char *);
  // False if a step of the setup failed; cases assert it before they use the registries.
  bool ok;
  registry_fixture() {
    saved = xfrm_request_module;
    xfrm_request_module = record_request;
    nrequests = 0;
    fam40 = {};
    fam40.family = 40;
    fam40.init_tempsel = fam_tempsel;
    fam40.init_temprop = fam_temprop;
    fam39 = {};
    fam39.family = 39;
    // The owner is set before a case can register fx_type, so that states using the type have a
    // module to pin.
    fx_type.owner = fixture_owner(1);
    // The chain stops at the first failure. A family must be registered before modes can be added
    // to it. fx_type is left to the cases.
    ok = fx_type.owner && xfrm_state_register_afinfo(&fam40) == 0 &&
         xfrm_state_register_afinfo(&fam39) == 0 && xfrm_register_mode(&fx_transport, 40) == 0 &&
         xfrm_register_mode(&fx_tunnel, 40) == 0 && xfrm_register_mode(&fx39_transport, 39) == 0;
  }
  // Results are dropped because a case may have left fx_type unregistered. Modes leave before
  // their families, and the owner is freed only after the type is gone.
  ~registry_fixture() {
    (void)xfrm_unregister_type(&fx_type, 40);
    (void)xfrm_unregister_mode(&fx_transport, 40);
    (void)xfrm_unregister_mode(&fx_tunnel, 40);
    (void)xfrm_unregister_mode(&fx39_transport, 39);
    (void)xfrm_state_unregister_afinfo(&fam40);
    (void)xfrm_state_unregister_afinfo(&fam39);
    kfree(fx_type.owner);
    fx_type.owner = nullptr;
    xfrm_request_module = saved;
  }
};

// Selector family 0 means unspecified, which the initialisation case relies on.
xfrm_state *mk40(u8 mode, u16 selfamily) {
  xfrm_state *x = xfrm_state_alloc(net());
  if (!x) return nullptr;
  x->props.family = 40;
  x->props.mode = mode;
  x->id.proto = 50;
  x->sel.family = selfamily;
  return x;
}

}  // namespace

SELFTEST(xfrm_state, registries) {
  registry_fixture fx;
  ASSERT_TRUE(fx.ok);
  EXPECT_EQ(xfrm_state_register_afinfo(nullptr), -EINVAL);
  xfrm_state_family_ops big = {};
  // 40 is accepted by the fixture and 41 is not, so 41 lies just past the table.
  big.family = 41;
  EXPECT_EQ(xfrm_state_register_afinfo(&big), -EAFNOSUPPORT);
  EXPECT_EQ(xfrm_state_register_afinfo(&fam40), -EEXIST);
  xfrm_state_family_ops other = {};
  other.family = 40;
  // The family matches but the object is not the registered one, so fam40 keeps its slot.
  EXPECT_EQ(xfrm_state_unregister_afinfo(&other), -EINVAL);
  other.family = 38;
  EXPECT_EQ(xfrm_state_unregister_afinfo(&other), 0);  // an empty slot

  // Family 37 is within the table but has nothing registered, while 41 is outside it; both give
  // the same error.
  EXPECT_EQ(xfrm_register_type(&fx_type, 37), -EAFNOSUPPORT);
  EXPECT_EQ(xfrm_register_type(&fx_type, 41), -EAFNOSUPPORT);
  EXPECT_EQ(xfrm_register_type(&fx_type, 40), 0);
  EXPECT_EQ(xfrm_register_type(&fx_type2, 40), -EEXIST);
  // The slot is occupied by fx_type, and another object with the same protocol cannot remove it.
  EXPECT_EQ(xfrm_unregister_type(&fx_type2, 40), -ENOENT);

  xfrm_mode_handler m5 = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5, 0};
  EXPECT_EQ(xfrm_register_mode(&m5, 40), -EINVAL);
  xfrm_mode_handler again = fx_tunnel;
  // The copy has its own address, so it is the mode number 1 that collides.
  EXPECT_EQ(xfrm_register_mode(&again, 40), -EEXIST);
  EXPECT_EQ(xfrm_register_mode(&again, 36), -EAFNOSUPPORT);
  // A family whose owner is going away cannot take modes.
  module *gone = fixture_owner(0);
  ASSERT_TRUE(gone);
  fam39.owner = gone;
  xfrm_mode_handler beet39 = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 4, 0};
  EXPECT_EQ(xfrm_register_mode(&beet39, 39), -ENOENT);
  // fam39 stays registered until the fixture ends, so its pointer to the module is cleared before
  // the module is freed.
  fam39.owner = nullptr;
  kfree(gone);
  EXPECT_EQ(xfrm_mode_get(1, 40), &fx_tunnel);
  EXPECT_EQ(xfrm_mode_get(5, 40), (xfrm_mode_handler *)nullptr);
  EXPECT_EQ(xfrm_state_family_get(41), (xfrm_state_family_ops *)nullptr);
}

SELFTEST(xfrm_state, initialisation) {
  registry_fixture fx;
  ASSERT_TRUE(fx.ok);
  // Each row is one call of xfrm_init_state. request names a module that must be among those asked
  // for; null means that the requests are not checked.
  struct init_case {
    u16 family;
    u8 mode;
    u16 selfamily;
    bool with_type;
    int want;
    const char *request;
  } cases[] = {
      {37, 1, 0, true, -EAFNOSUPPORT, nullptr},
      {40, 1, 0, false, -EPROTONOSUPPORT, "xfrm-type-40-50"},
      {40, 4, 0, true, -EPROTONOSUPPORT, "xfrm-mode-40-4"},
      {40, 0, 0, true, -EPROTONOSUPPORT, nullptr},   // unspecified selector family needs a tunnel
      {40, 0, 39, true, -EPROTONOSUPPORT, nullptr},  // transport of another family
      {40, 1, 0, true, 0, nullptr},
  };
  for (const init_case &c : cases) {
    // Brings the registry to the wanted state whatever the previous row left, so the result of a
    // repeated call does not matter.
    if (c.with_type)
      (void)xfrm_register_type(&fx_type, 40);
    else
      (void)xfrm_unregister_type(&fx_type, 40);
    nrequests = 0;
    xfrm_state *x = mk40(c.mode, c.selfamily);
    ASSERT_TRUE(x);
    x->props.family = c.family;
    // Baselines are taken per row, since earlier rows have already moved the counters.
    int base = module_refcount(fx_type.owner);
    int inits = type_inits, dtors = type_dtors;
    EXPECT_EQ(xfrm_init_state(x), c.want);
    if (c.request) {
      // IPv4's own modes may be asked for as well: the other-family inner
      // mode of a selector without family.
      bool asked = false;
      for (int i = 0; i < nrequests && i < 4; i++) asked |= !strcmp(requests[i], c.request);
      EXPECT_TRUE(asked);
    }
    if (c.want == 0) {
      EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
      EXPECT_EQ(type_inits, inits + 1);
      // A valid state pins the module that owns its type; the fixture modes have no owner and add
      // nothing.
      EXPECT_EQ(module_refcount(fx_type.owner), base + 1);
      // 1500 - 40 from fx_type_mtu, not 1500 - 16 from the header length.
      EXPECT_EQ(xfrm_state_payload_mtu(x, 1500), 1460u);
      EXPECT_TRUE(x->repl != nullptr);
    } else {
      EXPECT_NE(x->km.state, XFRM_STATE_VALID);
      // A state that is not valid falls back to subtracting its own header length, whether or not
      // the type's init had set it.
      EXPECT_EQ(xfrm_state_payload_mtu(x, 1500), (u32)(1500 - x->props.header_len));
    }
    drop(x);
    wait_gc();
    // Holds for failed rows too: a reference taken before the failing step must have been given
    // back.
    EXPECT_EQ(module_refcount(fx_type.owner), base);
    if (c.want == 0) EXPECT_EQ(type_dtors, dtors + 1);
  }
}

SELFTEST(xfrm_state, resolution) {
  sad_fixture sfx;
  registry_fixture fx;
  ASSERT_TRUE(fx.ok);
  xfrm_policy *pol = xfrm_policy_alloc(net(), GFP_KERNEL);
  ASSERT_TRUE(pol);
  xfrm_policy_template t = {};
  xfrm_address R = a4(ip4(10, 9, 0, 1)), L = a4(ip4(10, 9, 0, 2)), zero = {};
  t.daddr = R;
  t.proto = 50;
  t.mode = 1;
  t.reqid = 3;
  t.encap_family = 40;
  flow4 f = {};
  f.daddr = be32{R.a4};
  f.saddr = be32{L.a4};
  int err = 1;

  // No key manager alive: -ESRCH.
  EXPECT_EQ(xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40), (xfrm_state *)nullptr);
  EXPECT_EQ(err, -ESRCH);

  // Fills in by hand what xfrm_init_state and a negotiation would supply, including the add time
  // that ranks candidates. The returned pointer is borrowed, since the database owns the reference
  // after the add.
  auto add40 = [&](u32 spi, const xfrm_address &src, u8 state, u8 dying, u64 added) {
    xfrm_state *x = mk40(1, 0);
    if (!x) return x;
    x->id.daddr = R;
    x->id.spi = cpu_to_be32(spi);
    x->props.saddr = src;
    x->props.reqid = 3;
    x->km.state = state;
    x->km.dying = dying;
    x->curlft.add_time = added;
    if (xfrm_state_add(x)) return (xfrm_state *)nullptr;
    return x;
  };
  xfrm_state *old_ok = add40(0x10, L, XFRM_STATE_VALID, 0, 100);
  xfrm_state *dying_new = add40(0x11, L, XFRM_STATE_VALID, 1, 300);
  xfrm_state *newer = add40(0x12, L, XFRM_STATE_VALID, 0, 200);
  ASSERT_TRUE(old_ok && dying_new && newer);
  // A state that is not dying beats a dying one even if that is younger (300), and among the rest
  // the later add time wins: 200 over 100.
  xfrm_state *got = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  EXPECT_EQ(got, newer);
  if (got) xfrm_state_put(got);
  // A template with an SPI admits only that state, although a newer one would be preferred.
  t.spi = cpu_to_be32(0x10);
  got = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  EXPECT_EQ(got, old_ok);
  if (got) xfrm_state_put(got);
  xfrm_state *three[] = {old_ok, dying_new, newer};
  // Removes the candidates, so the next lookup cannot be satisfied by them.
  for (xfrm_state *x : three) (void)xfrm_state_delete(x);

  // An all-zero tunnel source is found by the wildcard pass.
  t.spi = cpu_to_be32(0);
  xfrm_state *wild = add40(0x20, zero, XFRM_STATE_VALID, 0, 1);
  ASSERT_TRUE(wild);
  got = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  EXPECT_EQ(got, wild);
  if (got) xfrm_state_put(got);
  (void)xfrm_state_delete(wild);

  // An expired state whose selector matches the flow: -ESRCH.
  xfrm_state *bad = add40(0x30, L, XFRM_STATE_EXPIRED, 0, 1);
  ASSERT_TRUE(bad);
  // The selector is otherwise all zero, so with family 2 it covers the IPv4 flow and the expired
  // state counts as a match.
  bad->sel.family = 2;
  got = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  EXPECT_EQ(got, (xfrm_state *)nullptr);
  EXPECT_EQ(err, -ESRCH);
  (void)xfrm_state_delete(bad);

  // A named SPI in use by another state of the destination: -EEXIST.
  km_fixture kf;
  // Comes after the fixture, which clears klog. Without a live manager the call would end in
  // -ESRCH as at the start of the case.
  klog.alive = true;
  xfrm_state *taken = add40(0x40, L, XFRM_STATE_VALID, 0, 1);
  ASSERT_TRUE(taken);
  // Set after the add; the state still answers for its destination, SPI and protocol, but no
  // longer fits the template's mode 1.
  taken->props.mode = 0;  // not a candidate for the tunnel template
  t.spi = cpu_to_be32(0x40);
  got = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  EXPECT_EQ(err, -EEXIST);
  (void)xfrm_state_delete(taken);

  // The acquire: failing managers give -ESRCH; then an acquire state.
  t.spi = cpu_to_be32(0);
  klog.acquire_result = -EINVAL;
  got = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  EXPECT_EQ(got, (xfrm_state *)nullptr);
  EXPECT_EQ(err, -ESRCH);
  klog.acquire_result = 0;
  got = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  ASSERT_TRUE(got != nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got->km.state, XFRM_STATE_ACQ);
  EXPECT_EQ(got->lft.hard_add_expires_seconds, (u64)net()->xfrm.sysctl_acq_expires);
  // Comes from the flow through fam_tempsel, not from the template.
  EXPECT_EQ(got->sel.daddr.a4, R.a4);
  // The refused acquire and the successful one; the SPI conflict ended before a manager was asked.
  EXPECT_EQ(klog.acquires, 2);
  xfrm_state_put(got);
  // While it negotiates: -EAGAIN.
  xfrm_state *none = xfrm_state_resolve(&R, &L, &f, &t, pol, &err, 40);
  EXPECT_EQ(none, (xfrm_state *)nullptr);
  EXPECT_EQ(err, -EAGAIN);
  // The policy was never inserted, so it is marked dead by hand before its last reference goes.
  pol->walk.dead = 1;
  xfrm_pol_put(pol);
}
