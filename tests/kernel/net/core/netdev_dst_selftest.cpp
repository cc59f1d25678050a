// Destination entries: references, the family's garbage collection,
// chains, the garbage list and its collector, device events, copy-on-write
// metrics and metadata entries, over a test family.
#include <veska/delay.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>

#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

int gc_calls, gc_answer, destroyed;
dst_entry *destroyed_last;

int test_gc(dst_ops *) {
  gc_calls++;
  return gc_answer;
}
void test_destroy(dst_entry *dst) {
  destroyed++;
  destroyed_last = dst;
}

dst_ops test_dst_ops;

dst_ops *family() {
  if (!test_dst_ops.kmem_cachep) {
    test_dst_ops.family = 0xfe;
    test_dst_ops.gc = test_gc;
    test_dst_ops.destroy = test_destroy;
    test_dst_ops.cow_metrics = dst_cow_metrics_generic;
    test_dst_ops.kmem_cachep = kmem_cache_create("test_dst_cache", sizeof(dst_entry), 0, 0, nullptr);
  }
  test_dst_ops.gc_thresh = 1000000;
  gc_calls = gc_answer = destroyed = 0;
  return &test_dst_ops;
}

// Until the collector has nothing left and has parked.
bool collector_idle(int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (dst_gc_timing_now().timer_inc == 120 * HZ) return true;
    msleep(50);
  }
  return false;
}

}  // namespace

SELFTEST(netdev_dst, release_null_and_negative_count) {
  dst_release(nullptr);
  dst_ops *ops = family();
  dst_entry *dst = dst_alloc(ops, nullptr, 0, 0, 0);
  ASSERT_TRUE(dst);
  u64 seq = log_seq_now();
  dst_release(dst);
  EXPECT_EQ(logged_since(seq, "dst_release: dst:"), 1);
  EXPECT_EQ(logged_since(seq, "refcnt:-1"), 1);
  // Left alone: nothing was destroyed and the entry is still counted.
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(dst_entries_get_fast(ops), 1);
  dst->__refcnt = 0;
  EXPECT_EQ(dst_destroy(dst), (dst_entry *)nullptr);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(dst_entries_get_fast(ops), 0);
}

SELFTEST(netdev_dst, alloc_defaults_and_family_gc) {
  dst_ops *ops = family();
  ops->gc_thresh = 2;
  dst_entry *a = dst_alloc(ops, nullptr, 1, -1, 0);
  dst_entry *b = dst_alloc(ops, nullptr, 1, -1, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->path, a);
  EXPECT_EQ(a->obsolete, -1);
  EXPECT_EQ(a->__refcnt, 1);
  EXPECT_EQ(dst_metrics_ptr(a), (u32 *)dst_default_metrics);
  EXPECT_TRUE(dst_metrics_read_only(a));
  EXPECT_EQ((void *)a->input, (void *)dst_discard_in);
  // Counter equal to the threshold: no gc.
  dst_entry *c = dst_alloc(ops, nullptr, 1, 0, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(gc_calls, 0);
  // Above it: gc runs; a refusal refuses the entry, a yes lets it be made.
  gc_answer = 1;
  EXPECT_EQ(dst_alloc(ops, nullptr, 1, 0, 0), (dst_entry *)nullptr);
  EXPECT_EQ(gc_calls, 1);
  gc_answer = 0;
  dst_entry *d = dst_alloc(ops, nullptr, 1, 0, 0);
  EXPECT_TRUE(d);
  EXPECT_EQ(gc_calls, 2);
  // Uncounted entries do not move the counter.
  dst_entry *e = dst_alloc(ops, nullptr, 1, 0, DST_NOCOUNT);
  EXPECT_EQ(dst_entries_get_fast(ops), 4);
  dst_entry *all[] = {a, b, c, d, e};
  for (dst_entry *x : all)
    if (x) dst_destroy(x);
  EXPECT_EQ(dst_entries_get_fast(ops), 0);
}

SELFTEST(netdev_dst, chains_free_their_children) {
  dst_ops *ops = family();
  // A no-hash child held only by its parent goes with it.
  dst_entry *parent = dst_alloc(ops, nullptr, 0, 0, 0);
  dst_entry *child = dst_alloc(ops, nullptr, 1, 0, DST_NOHASH);
  ASSERT_TRUE(parent && child);
  parent->child = child;
  EXPECT_EQ(dst_destroy(parent), (dst_entry *)nullptr);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(destroyed_last, child);

  // Still referenced elsewhere: handed back for the garbage list.
  destroyed = 0;
  parent = dst_alloc(ops, nullptr, 0, 0, 0);
  child = dst_alloc(ops, nullptr, 2, 0, DST_NOHASH);
  ASSERT_TRUE(parent && child);
  parent->child = child;
  EXPECT_EQ(dst_destroy(parent), child);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(child->__refcnt, 1);

  // A hashed child stays with its family.
  parent = dst_alloc(ops, nullptr, 0, 0, 0);
  dst_entry *hashed = dst_alloc(ops, nullptr, 2, 0, 0);
  parent->child = hashed;
  EXPECT_EQ(dst_destroy(parent), (dst_entry *)nullptr);
  EXPECT_EQ(hashed->__refcnt, 1);
  hashed->__refcnt = 0;
  dst_destroy(hashed);

  // The returned child goes through the collector once its holder lets go.
  __dst_free(child);
  EXPECT_EQ(child->obsolete, DST_OBSOLETE_DEAD);
  destroyed = 0;
  dst_release(child);
  EXPECT_TRUE(collector_idle(5));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(dst_entries_get_fast(ops), 0);
}

SELFTEST(netdev_dst, device_down_and_unregister) {
  dst_ops *ops = family();
  ASSERT_TRUE(loopback_dev);
  // IPv6 off: its routes would hold and let go of "lo" references too.
  net_device *dev = test_netdev_register("dsttst%d", true, true, 1, &test_netdev_ops, false);
  ASSERT_TRUE(dev);
  int lo_refs = netdev_refcnt_read(loopback_dev);
  dst_entry *dst = dst_alloc(ops, dev, 1, 0, 0);
  ASSERT_TRUE(dst);
  auto in = [](skbuff *skb) {
    kfree_skb(skb);
    return 7;
  };
  dst->input = in;
  // Freed while its device is up: it still delivers.
  __dst_free(dst);
  EXPECT_EQ((void *)dst->input, (void *)+in);
  EXPECT_EQ(dst->obsolete, DST_OBSOLETE_DEAD);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_close(dev), 0);
  }
  EXPECT_EQ((void *)dst->input, (void *)dst_discard_in);
  EXPECT_EQ((void *)dst->output, (void *)dst_discard_out);
  EXPECT_EQ(dst->dev, dev);
  // Unregistering waits for the entry's device reference; the event moves
  // the entry to "lo" so the wait ends.
  test_netdev_destroy(dev);
  EXPECT_EQ(dst->dev, loopback_dev);
  EXPECT_EQ(netdev_refcnt_read(loopback_dev), lo_refs + 1);
  dst_release(dst);
  EXPECT_TRUE(collector_idle(5));
  EXPECT_EQ(netdev_refcnt_read(loopback_dev), lo_refs);
  EXPECT_EQ(dst_entries_get_fast(ops), 0);
}

SELFTEST(netdev_dst, collector_backs_off) {
  dst_ops *ops = family();
  ASSERT_TRUE(collector_idle(5));
  dst_entry *dst = dst_alloc(ops, nullptr, 1, 0, 0);
  ASSERT_TRUE(dst);
  __dst_free(dst);
  EXPECT_EQ(dst_gc_timing_now().timer_expires, 10u);
  EXPECT_EQ(dst_gc_timing_now().timer_inc, 50u);
  // Each run that finds only a referenced entry waits longer.
  const unsigned long want[] = {60, 160, 310};
  for (unsigned long w : want) {
    unsigned long before = dst_gc_timing_now().timer_expires;
    for (int i = 0; i < 100 && dst_gc_timing_now().timer_expires == before; i++) msleep(50);
    EXPECT_EQ(dst_gc_timing_now().timer_expires, w);
  }
  EXPECT_EQ(dst_gc_timing_now().timer_inc, 200u);
  // A new free brings it back to a tenth of a second.
  dst_entry *other = dst_alloc(ops, nullptr, 0, 0, 0);
  __dst_free(other);
  EXPECT_EQ(dst_gc_timing_now().timer_expires, 10u);
  dst_release(dst);
  EXPECT_TRUE(collector_idle(5));
  EXPECT_EQ(dst_entries_get_fast(ops), 0);
}

SELFTEST(netdev_dst, cow_metrics_one_private_copy) {
  dst_ops *ops = family();
  dst_entry *dst = dst_alloc(ops, nullptr, 1, 0, 0);
  ASSERT_TRUE(dst);
  unsigned long shared = dst->_metrics;
  // The second writer saw the same shared word and lost the exchange.
  u32 *first = dst_cow_metrics_generic(dst, shared);
  u32 *second = dst_cow_metrics_generic(dst, shared);
  ASSERT_TRUE(first);
  EXPECT_EQ(second, first);
  EXPECT_EQ(dst_metrics_ptr(dst), first);
  EXPECT_FALSE(dst_metrics_read_only(dst));
  first[2] = 1400;
  EXPECT_EQ(dst_metrics_write_ptr(dst), first);
  EXPECT_EQ(dst_default_metrics[2], 0u);
  __dst_destroy_metrics_generic(dst, dst->_metrics);
  EXPECT_EQ(dst_metrics_ptr(dst), (u32 *)dst_default_metrics);
  EXPECT_TRUE(dst_metrics_read_only(dst));
  dst->__refcnt = 0;
  dst_destroy(dst);
}

SELFTEST(netdev_dst, metadata_refuses_packets) {
  metadata_dst *md = metadata_dst_alloc(16, GFP_KERNEL);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->dst.flags, DST_METADATA | DST_NOCOUNT | DST_NOCACHE);
  EXPECT_EQ(md->tun_info.mode, 0);
  EXPECT_EQ(md->dst.__refcnt, 1);
  u64 seq = log_seq_now();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(md->dst.input(alloc_skb(64, GFP_KERNEL)), 0);
    EXPECT_EQ(md->dst.output(&init_net, nullptr, alloc_skb(64, GFP_KERNEL)), 0);
  }
  EXPECT_EQ(logged_since(seq, "Attempting to call input on metadata dst"), 1);
  EXPECT_EQ(logged_since(seq, "Attempting to call output on metadata dst"), 1);
  // Not cached: the last release frees it after a grace period.
  dst_release(&md->dst);
  rcu_barrier();
  metadata_dst *pc = metadata_dst_alloc_percpu(0, GFP_KERNEL);
  ASSERT_TRUE(pc);
  EXPECT_EQ((uintptr_t)pc % 8, 0u);
  dst_release(&pc->dst);
  rcu_barrier();
}

namespace {

int fill_calls;
u8 fill_seen_option;
int test_fill_metadata_dst(net_device *, skbuff *skb) {
  fill_calls++;
  auto *md = (metadata_dst *)skb_dst(skb);
  fill_seen_option = ((u8 *)(&md->tun_info + 1))[0];
  return 7;
}

}  // namespace

// The driver fills a private copy of the tunnel metadata, and only of one
// meant for transmission; the shared original is left as it was.
SELFTEST(netdev_dst, fill_metadata_on_a_private_copy) {
  static net_device_ops fill_ops;
  fill_ops = test_netdev_ops;
  fill_ops.ndo_fill_metadata_dst = test_fill_metadata_dst;
  net_device *dev = test_netdev_alloc();
  ASSERT_TRUE(dev);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  EXPECT_EQ(dev_fill_metadata_dst(dev, skb), -EINVAL);  // the driver cannot fill
  dev->netdev_ops = &fill_ops;
  EXPECT_EQ(dev_fill_metadata_dst(dev, skb), -ENOMEM);  // no metadata to fill

  metadata_dst *md = metadata_dst_alloc(4, GFP_KERNEL);
  ASSERT_TRUE(md);
  md->tun_info.options_len = 4;
  ((u8 *)(&md->tun_info + 1))[0] = 0x5a;
  md->tun_info.key.tun_id = 42;
  static const u8 modes[] = {0, IP_TUNNEL_INFO_TX};
  for (u8 mode : modes) {
    md->tun_info.mode = mode;
    dst_hold(&md->dst);
    skb_dst_set(skb, &md->dst);
    fill_calls = 0;
    EXPECT_EQ(dev_fill_metadata_dst(dev, skb), mode ? 7 : -EINVAL);
    EXPECT_EQ(fill_calls, mode ? 1 : 0);
    auto *copy = (metadata_dst *)skb_dst(skb);
    ASSERT_TRUE(copy && copy != md);
    EXPECT_EQ(copy->tun_info.key.tun_id, 42u);
    EXPECT_EQ(((u8 *)(&copy->tun_info + 1))[0], 0x5a);
    EXPECT_EQ(md->dst.__refcnt, 1);  // the buffer's reference went with the swap
    if (mode) EXPECT_EQ(fill_seen_option, 0x5a);
    skb_dst_drop(skb);
  }
  kfree_skb(skb);
  dst_release(&md->dst);
  rcu_barrier();
  free_netdev(dev);
}

namespace {

netdev_bonding_info bonding_seen;
int bonding_events;
int bonding_event(notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_BONDING_INFO) return NOTIFY_DONE;
  bonding_events++;
  bonding_seen = ((netdev_notifier_bonding_info *)ptr)->bonding_info;
  return NOTIFY_DONE;
}

}  // namespace

SELFTEST(netdev_dst, bonding_information_event) {
  notifier_block nb = {.notifier_call = bonding_event, .next = nullptr, .priority = 0};
  net_device *dev = test_netdev_register("tbond%d", false);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(register_netdevice_notifier(&nb) == 0);
  netdev_bonding_info info = {};
  info.slave.slave_id = 3;
  strcpy(info.slave.slave_name, "eth1");
  info.master.num_slaves = 2;
  bonding_events = 0;
  rtnl_lock();
  netdev_bonding_info_change(dev, &info);
  rtnl_unlock();
  EXPECT_EQ(bonding_events, 1);
  EXPECT_EQ(bonding_seen.slave.slave_id, 3);
  EXPECT_STREQ(bonding_seen.slave.slave_name, "eth1");
  EXPECT_EQ(bonding_seen.master.num_slaves, 2);
  (void)unregister_netdevice_notifier(&nb);
  test_netdev_destroy(dev);
}
