// Switch-device offload with test devices whose offload operations record
// what they are asked: attribute get through lower devices, two-phase
// transactions and their warnings, deferred requests, the bridge-link
// defaults, hardware-learnt bridge entries, IPv4 route offload and the
// forwarding mark.
#include <veska/errno.h>
#include <veska/ip_fib.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/switchdev.h>

#include "../../net/bridge/br_private.h"
#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

// What the recording operations do and saw; one device at a time.
struct recorder {
  u8 parent_id;
  int prepare_err, commit_err;
  bool enqueue, dequeue;
  int obj_add_err;
  int calls;
  u32 seen[16];  // attribute or object ids (| 0x100 in the commit phase)
  u16 vlan_begin, vlan_end, vlan_flags;
  int destroyed;
  // VLANs the dump reports.
  const switchdev_obj_port_vlan *vlans;
  int nr_vlans;
} rec;

switchdev_trans_item rec_item;

void rec_destroy(const void *) { rec.destroyed++; }

void note(u32 what) {
  if (rec.calls < 16) rec.seen[rec.calls] = what;
  rec.calls++;
}

int rec_attr_get(net_device *dev, switchdev_attr *attr) {
  if (attr->id != SWITCHDEV_ATTR_ID_PORT_PARENT_ID) return -EOPNOTSUPP;
  // Each device's id: its own parent byte, kept in its test record.
  attr->u.ppid.id[0] = (u8)test_priv(dev)->select_queue;
  attr->u.ppid.id_len = 1;
  return 0;
}

int rec_phase(const switchdev_trans *trans, u32 id) {
  if (switchdev_trans_ph_prepare(trans)) {
    note(id);
    if (rec.enqueue) switchdev_trans_item_enqueue((switchdev_trans *)trans, &rec, rec_destroy, &rec_item);
    return rec.prepare_err;
  }
  note(id | 0x100);
  if (rec.dequeue) (void)switchdev_trans_item_dequeue((switchdev_trans *)trans);
  return rec.commit_err;
}

int rec_attr_set(net_device *, const switchdev_attr *attr, switchdev_trans *trans) { return rec_phase(trans, attr->id); }

int rec_obj_add(net_device *, const switchdev_obj *obj, switchdev_trans *trans) {
  if (obj->id == SWITCHDEV_OBJ_ID_PORT_VLAN) {
    auto *v = (const switchdev_obj_port_vlan *)obj;
    rec.vlan_begin = v->vid_begin;
    rec.vlan_end = v->vid_end;
    rec.vlan_flags = v->flags;
  }
  if (rec.obj_add_err) return rec.obj_add_err;
  return rec_phase(trans, 0x10 | obj->id);
}

int rec_obj_del(net_device *, const switchdev_obj *obj) {
  note(0x20 | obj->id);
  return 0;
}

int rec_obj_dump(net_device *, switchdev_obj *obj, switchdev_obj_dump_cb_t cb) {
  if (obj->id != SWITCHDEV_OBJ_ID_PORT_VLAN) return -EOPNOTSUPP;
  auto *v = (switchdev_obj_port_vlan *)obj;
  for (int i = 0; i < rec.nr_vlans; i++) {
    v->flags = rec.vlans[i].flags;
    v->vid_begin = rec.vlans[i].vid_begin;
    v->vid_end = rec.vlans[i].vid_end;
    int err = cb(obj);
    if (err) return err;
  }
  return 0;
}

constinit const switchdev_ops rec_ops = {
    .switchdev_port_attr_get = rec_attr_get,
    .switchdev_port_attr_set = rec_attr_set,
    .switchdev_port_obj_add = rec_obj_add,
    .switchdev_port_obj_del = rec_obj_del,
    .switchdev_port_obj_dump = rec_obj_dump,
};

// A switch port on switch `parent`, or a plain device (parent < 0). Its
// IPv6 is off, so no address work holds references the cases count.
net_device *port(int parent) {
  net_device *dev = test_netdev_register("swd%d", true, true, 1, &test_netdev_ops, false);
  if (dev && parent >= 0) {
    dev->switchdev_ops = &rec_ops;
    test_priv(dev)->select_queue = parent;
  }
  return dev;
}

switchdev_attr stp_attr(u32 flags) {
  switchdev_attr a = {};
  a.id = SWITCHDEV_ATTR_ID_PORT_STP_STATE;
  a.flags = flags;
  a.u.stp_state = 3;
  return a;
}

}  // namespace

SELFTEST(switchdev, attr_get_through_lower_devices) {
  net_device *a = port(1), *b = port(2), *group = port(-1), *plain = port(-1);
  ASSERT_TRUE(a && b && group && plain);
  {
    rtnl_guard g;
    ASSERT_TRUE(netdev_upper_dev_link(a, group) == 0);
    switchdev_attr attr = {};
    attr.id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID;
    EXPECT_EQ(switchdev_port_attr_get(group, &attr), 0);
    EXPECT_EQ(attr.u.ppid.id[0], 1);
    // Two lower devices on different switches have no common answer.
    ASSERT_TRUE(netdev_upper_dev_link(b, group) == 0);
    EXPECT_EQ(switchdev_port_attr_get(group, &attr), -ENODATA);
    test_priv(b)->select_queue = 1;
    EXPECT_EQ(switchdev_port_attr_get(group, &attr), 0);
    attr.flags = SWITCHDEV_F_NO_RECURSE;
    EXPECT_EQ(switchdev_port_attr_get(group, &attr), -EOPNOTSUPP);
    attr.flags = 0;
    EXPECT_EQ(switchdev_port_attr_get(plain, &attr), -EOPNOTSUPP);
    // No switch below: unsupported, unless told to skip that.
    switchdev_attr stp = stp_attr(0);
    EXPECT_EQ(switchdev_port_attr_set(plain, &stp), -EOPNOTSUPP);
    stp = stp_attr(SWITCHDEV_F_SKIP_EOPNOTSUPP);
    EXPECT_EQ(switchdev_port_attr_set(plain, &stp), 0);
    // A set on the group reaches both ports, each in both phases.
    rec = {};
    stp = stp_attr(0);
    EXPECT_EQ(switchdev_port_attr_set(group, &stp), 0);
    EXPECT_EQ(rec.calls, 4);
    EXPECT_EQ(rec.seen[0], 2u);
    EXPECT_EQ(rec.seen[2], 0x102u);
    netdev_upper_dev_unlink(a, group);
    netdev_upper_dev_unlink(b, group);
  }
  for (net_device *d : (net_device *[]){a, b, group, plain}) test_netdev_destroy(d);
}

SELFTEST(switchdev, transactions_and_their_warnings) {
  net_device *a = port(1);
  ASSERT_TRUE(a);
  struct {
    int prepare_err, commit_err;
    bool enqueue, dequeue;
    int result, destroyed;
    const char *warning;
  } cases[] = {
      {0, 0, true, true, 0, 0, nullptr},
      // A prepare error frees what was reserved; "unsupported" is no error.
      {-EIO, 0, true, false, -EIO, 1, nullptr},
      {-EOPNOTSUPP, 0, false, false, -EOPNOTSUPP, 0, nullptr},
      {0, -EIO, false, false, -EIO, 0, ": Commit of attribute (id=2) failed."},
      {0, 0, true, false, 0, 1, ": transaction item queue is not empty."},
  };
  for (auto &c : cases) {
    rec = {};
    rec.prepare_err = c.prepare_err;
    rec.commit_err = c.commit_err;
    rec.enqueue = c.enqueue;
    rec.dequeue = c.dequeue;
    u64 seq = log_seq_now();
    switchdev_attr stp = stp_attr(0);
    {
      rtnl_guard g;
      EXPECT_EQ(switchdev_port_attr_set(a, &stp), c.result);
    }
    EXPECT_EQ(rec.destroyed, c.destroyed);
    EXPECT_EQ(rec.calls, c.prepare_err ? 1 : 2);
    if (c.warning) EXPECT_EQ(logged_since(seq, c.warning), 1);
    EXPECT_EQ(logged_since(seq, "Commit of") + logged_since(seq, "not empty"), c.warning ? 1 : 0);
  }
  test_netdev_destroy(a);
}

SELFTEST(switchdev, deferred_requests_run_in_order) {
  net_device *a = port(1);
  ASSERT_TRUE(a);
  rec = {};
  int refs = netdev_refcnt_read(a);
  switchdev_attr stp = stp_attr(SWITCHDEV_F_DEFER);
  switchdev_obj_port_fdb fdb = {};
  fdb.obj.id = SWITCHDEV_OBJ_ID_PORT_FDB;
  fdb.obj.flags = SWITCHDEV_F_DEFER;
  EXPECT_EQ(switchdev_port_attr_set(a, &stp), 0);
  EXPECT_EQ(switchdev_port_obj_add(a, &fdb.obj), 0);
  EXPECT_EQ(switchdev_port_obj_del(a, &fdb.obj), 0);
  // Queued with the device held; nothing ran yet.
  EXPECT_EQ(netdev_refcnt_read(a), refs + 3);
  EXPECT_EQ(rec.calls, 0);
  u64 seq = log_seq_now();
  rec.commit_err = -EIO;
  {
    rtnl_guard g;
    switchdev_deferred_process();
  }
  EXPECT_EQ(rec.calls, 5);
  const u32 order[] = {0x2, 0x102, 0x13, 0x113, 0x23};
  for (int i = 0; i < 5; i++) EXPECT_EQ(rec.seen[i], order[i]);
  EXPECT_EQ(netdev_refcnt_read(a), refs);
  EXPECT_EQ(logged_since(seq, "failed (err=-5) to set attribute (id=2)"), 1);
  EXPECT_EQ(logged_since(seq, "failed (err=-5) to add object (id=3)"), 1);
  test_netdev_destroy(a);
}

SELFTEST(switchdev, bridge_link_defaults) {
  net_device *a = port(1);
  ASSERT_TRUE(a);
  // Getlink: VLANs 1-3 and 5 compress to the range 1-3, then 5.
  const switchdev_obj_port_vlan vlans[] = {{{}, 0, 1, 1}, {{}, 0, 2, 2}, {{}, 0, 3, 3}, {{}, 0, 5, 5}};
  rec = {};
  rec.vlans = vlans;
  rec.nr_vlans = 4;
  skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  ASSERT_TRUE(skb);
  {
    rtnl_guard g;
    EXPECT_EQ(switchdev_port_bridge_getlink(skb, 0, 0, a, 1 << 2, 0), 0);
  }
  auto *nlh = (nlmsghdr *)skb->data;
  netlink_attr *af = nla_find(nlmsg_attrdata(nlh, 16), nlmsg_attrlen(nlh, 16), 26);
  ASSERT_TRUE(af);
  u16 got[8][2];
  int n = 0;
  netlink_attr *attr;
  int rem;
  nla_for_each_attr(attr, (netlink_attr *)nla_data(af), nla_len(af), rem) {
    if (nla_type(attr) != 2 || n == 8) continue;
    memcpy(got[n++], nla_data(attr), 4);
  }
  EXPECT_EQ(n, 3);
  const u16 want[3][2] = {{0x8, 1}, {0x10, 3}, {0, 5}};
  for (int i = 0; i < 3 && i < n; i++) {
    EXPECT_EQ(got[i][0], want[i][0]);
    EXPECT_EQ(got[i][1], want[i][1]);
  }
  kfree_skb(skb);

  // Setlink: a message of one link header and one nest.
  auto setlink = [&](int nest_type, const void *body, int len) {
    u8 buf[128] = {};
    auto *h = (nlmsghdr *)buf;
    auto *nest = (netlink_attr *)(buf + 16 + 16);
    nest->nla_type = (u16)nest_type;
    nest->nla_len = (u16)(4 + len);
    memcpy(nest + 1, body, len);
    h->nlmsg_len = (u32)(16 + 16 + NLA_ALIGN(4 + len));
    rtnl_guard g;
    return switchdev_port_bridge_setlink(a, h, 0);
  };
  // A port-state attribute is nothing a switch port takes.
  struct [[gnu::packed]] {
    netlink_attr h;
    u8 v[4];
  } state = {{5, 1}, {3}};
  EXPECT_EQ(setlink(12, &state, sizeof state), -EOPNOTSUPP);
  // VLAN entries: a range 10-12 is one object; a PVID range is refused.
  struct [[gnu::packed]] entry {
    netlink_attr h;
    u16 flags, vid;
  };
  entry range[2] = {{{8, 2}, 0x08, 10}, {{8, 2}, 0x10, 12}};
  rec = {};
  EXPECT_EQ(setlink(26, range, sizeof range), 0);
  EXPECT_EQ(rec.vlan_begin, 10);
  EXPECT_EQ(rec.vlan_end, 12);
  range[0].flags = 0x08 | 0x02;
  EXPECT_EQ(setlink(26, range, sizeof range), -EINVAL);
  test_netdev_destroy(a);
}

SELFTEST(switchdev, hardware_learnt_bridge_entries) {
  if (br_bridge_create(&init_net, "brswd")) SELFTEST_SKIP("no bridge could be made");
  net_device *a = port(1), *br;
  ASSERT_TRUE(a);
  const u8 own[6] = {0x02, 0, 0, 0, 0x5d, 0};
  memcpy(a->dev_addr, own, 6);
  const u8 mac[6] = {0x02, 0, 0, 0, 0x5d, 1};
  switchdev_notifier_fdb_info info = {};
  info.addr = mac;
  {
    rtnl_guard g;
    br = __dev_get_by_name(&init_net, "brswd");
    ASSERT_TRUE(br);
    EXPECT_EQ(br_port_add(br_of(br), a), 0);
    EXPECT_EQ(notifier_to_errno(call_switchdev_notifiers(SWITCHDEV_FDB_ADD, a, &info.info)), 0);
    br_fdb_entry *f = br_fdb_find(br_fdb_chain(br_of(br), mac, 0), mac, 0);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->flags & BR_FDB_EXT);
    EXPECT_EQ(notifier_to_errno(call_switchdev_notifiers(SWITCHDEV_FDB_DEL, a, &info.info)), 0);
    EXPECT_EQ(br_fdb_find(br_fdb_chain(br_of(br), mac, 0), mac, 0), nullptr);
    EXPECT_EQ(notifier_to_errno(call_switchdev_notifiers(SWITCHDEV_FDB_DEL, a, &info.info)), -ENOENT);
    br_bridge_delete(br, nullptr);
  }
  test_netdev_destroy(a);
}

SELFTEST(switchdev, ipv4_route_offload) {
  net_device *a = port(1), *plain = port(-1);
  ASSERT_TRUE(a && plain);
  auto *fi = (fib_info *)kzalloc(sizeof(fib_info) + sizeof(fib_nexthop), GFP_KERNEL);
  ASSERT_TRUE(fi);
  fi->fib_net = &init_net;
  fi->fib_nhs = 1;
  fi->fib_nh[0].nh_dev = a;
  rtnl_lock();
  // Earlier cases may have left policy rules in force for good: offload
  // is asked for here with neither rules nor a past abort.
  bool custom = init_net.ipv4.fib_has_custom_rules, disabled = init_net.ipv4.fib_offload_disabled;
  init_net.ipv4.fib_has_custom_rules = false;
  init_net.ipv4.fib_offload_disabled = false;
  rec = {};
  EXPECT_EQ(switchdev_fib_ipv4_add(0x0a000000, 8, fi, 0, 1, 0, 254), 0);
  EXPECT_TRUE(fi->fib_flags & RTNH_F_OFFLOAD);
  EXPECT_EQ(rec.seen[0], 0x12u);
  EXPECT_EQ(switchdev_fib_ipv4_del(0x0a000000, 8, fi, 0, 1, 254), 0);
  EXPECT_FALSE(fi->fib_flags & RTNH_F_OFFLOAD);
  EXPECT_EQ(rec.seen[2], 0x22u);
  // The port's switch takes no routes: added in software only.
  rec = {};
  rec.obj_add_err = -EOPNOTSUPP;
  EXPECT_EQ(switchdev_fib_ipv4_add(0x0a000000, 8, fi, 0, 1, 0, 254), 0);
  EXPECT_FALSE(fi->fib_flags & RTNH_F_OFFLOAD);
  // Nexthops without a switch, or with custom rules: nothing offered.
  rec = {};
  fi->fib_nh[0].nh_dev = plain;
  EXPECT_EQ(switchdev_fib_ipv4_add(0x0a000000, 8, fi, 0, 1, 0, 254), 0);
  fi->fib_nh[0].nh_dev = a;
  init_net.ipv4.fib_has_custom_rules = true;
  EXPECT_EQ(switchdev_fib_ipv4_add(0x0a000000, 8, fi, 0, 1, 0, 254), 0);
  EXPECT_EQ(rec.calls, 0);
  init_net.ipv4.fib_has_custom_rules = false;
  // An abort gives offload up for the namespace.
  switchdev_fib_ipv4_abort(fi);
  EXPECT_TRUE(init_net.ipv4.fib_offload_disabled);
  EXPECT_EQ(switchdev_fib_ipv4_add(0x0a000000, 8, fi, 0, 1, 0, 254), 0);
  EXPECT_EQ(rec.calls, 0);
  init_net.ipv4.fib_offload_disabled = disabled;
  init_net.ipv4.fib_has_custom_rules = custom;
  rtnl_unlock();
  kfree(fi);
  test_netdev_destroy(a);
  test_netdev_destroy(plain);
}

SELFTEST(switchdev, forwarding_mark) {
  net_device *a = port(1), *b = port(1), *c = port(2), *group = port(-1);
  ASSERT_TRUE(a && b && c && group);
  {
    rtnl_guard g;
    for (net_device *d : (net_device *[]){a, b, c}) ASSERT_TRUE(netdev_upper_dev_link(d, group) == 0);
    switchdev_port_fwd_mark_set(a, group, true);
    EXPECT_EQ(a->offload_fwd_mark, (u32)a->ifindex);
    // B shares A's switch and so its mark; C is on a switch of its own.
    switchdev_port_fwd_mark_set(b, group, true);
    EXPECT_EQ(b->offload_fwd_mark, (u32)a->ifindex);
    switchdev_port_fwd_mark_set(c, group, true);
    EXPECT_EQ(c->offload_fwd_mark, (u32)c->ifindex);
    // A leaves: the devices that carried its mark take another one.
    netdev_upper_dev_unlink(a, group);
    switchdev_port_fwd_mark_set(a, group, false);
    EXPECT_EQ(a->offload_fwd_mark, (u32)a->ifindex);
    EXPECT_EQ(b->offload_fwd_mark, (u32)b->ifindex);
    netdev_upper_dev_unlink(b, group);
    netdev_upper_dev_unlink(c, group);
  }
  for (net_device *d : (net_device *[]){a, b, c, group}) test_netdev_destroy(d);
}
