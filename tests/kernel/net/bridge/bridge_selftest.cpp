// The bridge with test devices as ports: refused ports, port numbers, the
// unwinding of a failed port add, MTU and address rules, local forwarding
// entries, external learning, the spanning tree's root election and BPDU
// rules with the clock moved, device events, and the paths no program
// reaches (a busy routing lock in sysfs, a request for a non-port).
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/jiffies.h>
#include <veska/netfilter.h>
#include <veska/sch_generic.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../../net/bridge/br_private.h"
#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

int bridges_made;

// A new, down bridge named brstN.
net_device *new_bridge() {
  char name[IFNAMSIZ] = "brst";
  int n = bridges_made++;
  name[4] = (char)('0' + n / 10 % 10);
  name[5] = (char)('0' + n % 10);
  name[6] = 0;
  if (br_bridge_create(&init_net, name)) return nullptr;
  rtnl_guard g;
  net_device *br = __dev_get_by_name(&init_net, name);
  // The frames and references counted are the bridge's own: IPv6 off.
  if (br) test_netdev_ipv6_off(br);
  return br;
}

void delete_bridge(net_device *br) {
  rtnl_guard g;
  br_bridge_delete(br, nullptr);
}

// A running test device with the address 02:00:00:00:<hi>:<lo>, IPv6 off.
net_device *port_dev(u8 hi, u8 lo) {
  net_device *dev = test_netdev_register("brtp%d", true, true, 1, &test_netdev_ops, false);
  if (!dev) return nullptr;
  const u8 mac[6] = {0x02, 0, 0, 0, hi, lo};
  memcpy(dev->dev_addr, mac, 6);
  return dev;
}

int add_port(net_device *br, net_device *dev) {
  rtnl_guard g;
  return br_port_add(br_of(br), dev);
}

int del_port(net_device *br, net_device *dev) {
  rtnl_guard g;
  return br_port_del(br_of(br), dev);
}

// A frame as the receive core hands it to a port's handler.
skbuff *frame_on(net_device *dev, const u8 *dst, const u8 *src, u16 type) {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 16);
  u8 *f = skb_put(skb, 60);
  memset(f, 0, 60);
  memcpy(f, dst, 6);
  memcpy(f + 6, src, 6);
  f[12] = (u8)(type >> 8);
  f[13] = (u8)type;
  skb->dev = dev;
  skb->mac_header = (u16)(f - skb->head);
  skb_pull(skb, 14);
  skb->network_header = (u16)(skb->data - skb->head);
  skb->protocol = cpu_to_be16(type);
  skb->packet_class = is_multicast_ether_addr(dst) ? PACKET_MULTICAST : PACKET_OTHERHOST;
  return skb;
}

// Runs a frame through the port's receive handler; what the handler said.
int receive(net_device *dev, const u8 *dst, const u8 *src, u16 type = 0x88b5) {
  skbuff *skb = frame_on(dev, dst, src, type);
  if (!skb) return -1;
  bh_guard b;
  rcu_read_guard r;
  int res = br_rx_handler(&skb);
  if (res == RX_HANDLER_PASS) kfree_skb(skb);
  return res;
}

}  // namespace

SELFTEST(bridge, port_refusals) {
  net_device *br = new_bridge(), *other = new_bridge();
  net_device *a = port_dev(0, 1), *mc = port_dev(0, 2), *zero = port_dev(0, 3), *arc = port_dev(0, 4);
  ASSERT_TRUE(br && other && a && mc && zero && arc);
  mc->dev_addr[0] = 0x01;
  memset(zero->dev_addr, 0, 6);
  arc->type = 7;
  EXPECT_EQ(add_port(br, loopback_dev), -EINVAL);
  EXPECT_EQ(add_port(br, mc), -EINVAL);
  EXPECT_EQ(add_port(br, zero), -EINVAL);
  EXPECT_EQ(add_port(br, arc), -EINVAL);
  EXPECT_EQ(add_port(br, other), -ELOOP);
  EXPECT_EQ(add_port(br, a), 0);
  EXPECT_EQ(add_port(br, a), -EBUSY);
  EXPECT_EQ(add_port(other, a), -EBUSY);
  EXPECT_EQ(del_port(other, a), -EINVAL);
  EXPECT_EQ(del_port(br, a), 0);
  EXPECT_EQ(del_port(br, a), -EINVAL);
  delete_bridge(br);
  delete_bridge(other);
  net_device *all[] = {a, mc, zero, arc};
  for (net_device *d : all) test_netdev_destroy(d);
}

SELFTEST(bridge, port_numbers) {
  net_device *br = new_bridge();
  net_device *d[4] = {port_dev(1, 1), port_dev(1, 2), port_dev(1, 3), port_dev(1, 4)};
  ASSERT_TRUE(br && d[0] && d[1] && d[2] && d[3]);
  for (int i = 0; i < 3; i++) EXPECT_EQ(add_port(br, d[i]), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(br_port_get_rtnl(d[i])->port_no, (u16)(i + 1));
  EXPECT_EQ(del_port(br, d[1]), 0);
  EXPECT_EQ(add_port(br, d[3]), 0);
  EXPECT_EQ(br_port_get_rtnl(d[3])->port_no, 2);
  // The port list runs newest first.
  EXPECT_EQ(list_first_entry(&br_of(br)->port_list, br_port, list)->dev, d[3]);
  // With every number taken the next port is refused: stand-ins fill the
  // numbers the real ports leave free, and leave the list again.
  {
    br_bridge *brr = br_of(br);
    int made = 0;
    for (u16 n = 1; n < BR_MAX_PORTS; n++) {
      if (n <= 3) continue;
      br_port *f = (br_port *)kzalloc(sizeof(br_port), GFP_KERNEL);
      if (!f) break;
      f->port_no = n;
      list_add(&f->list, &brr->port_list);
      made++;
    }
    if (made == (int)BR_MAX_PORTS - 4) EXPECT_EQ(add_port(br, d[1]), -EXFULL);
    else printk("bridge: only %d stand-in ports\n", made);
    br_port *f, *n;
    list_for_each_entry_safe (f, n, &brr->port_list, list) {
      if (f->dev) continue;
      list_del(&f->list);
      kfree(f);
    }
    EXPECT_FALSE(br_port_exists(d[1]));
  }
  delete_bridge(br);
  for (net_device *x : d) test_netdev_destroy(x);
}

SELFTEST(bridge, port_add_unwinds) {
  net_device *br = new_bridge(), *dev = port_dev(2, 1);
  ASSERT_TRUE(br && dev);
  static const int steps[] = {6, 8, 9, 10, 11, 13};
  for (int step : steps) {
    int refs = netdev_refcnt_read(dev);
    u32 allmulti = dev->allmulti, promisc = dev->promiscuity;
    br_port_add_fail_step = step;
    int err = add_port(br, dev);
    br_port_add_fail_step = 0;
    synchronize_net();
    EXPECT_TRUE(err < 0);
    EXPECT_EQ(netdev_refcnt_read(dev), refs);
    EXPECT_EQ(dev->allmulti, allmulti);
    EXPECT_EQ(dev->promiscuity, promisc);
    EXPECT_FALSE(br_port_exists(dev));
    EXPECT_TRUE(dev->rx_handler == nullptr);
    EXPECT_TRUE(netdev_master_upper_dev_get(dev) == nullptr);
    EXPECT_TRUE(list_empty(&br_of(br)->port_list));
  }
  // And the device can still join.
  EXPECT_EQ(add_port(br, dev), 0);
  delete_bridge(br);
  test_netdev_destroy(dev);
}

SELFTEST(bridge, mtu_follows_ports) {
  net_device *br = new_bridge(), *a = port_dev(3, 1), *b = port_dev(3, 2);
  ASSERT_TRUE(br && a && b);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_set_mtu(br, 68), 0);
    EXPECT_EQ(dev_set_mtu(br, 1500), 0);
    EXPECT_EQ(dev_set_mtu(br, 67), -EINVAL);
    EXPECT_EQ(dev_set_mtu(br, 1501), -EINVAL);
    EXPECT_EQ(dev_set_mtu(b, 1400), 0);
  }
  EXPECT_EQ(add_port(br, a), 0);
  EXPECT_EQ(add_port(br, b), 0);
  EXPECT_EQ(br->mtu, 1400u);
  EXPECT_EQ(br_of(br)->fake_rtable.dev, br);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_set_mtu(br, 1450), -EINVAL);
    EXPECT_EQ(dev_set_mtu(br, 1300), 0);
    EXPECT_EQ(br_of(br)->fake_metrics[1], 1300u);
    // A port's MTU change sets the bridge's to the smallest.
    EXPECT_EQ(dev_set_mtu(b, 1450), 0);
  }
  EXPECT_EQ(br->mtu, 1450u);
  EXPECT_EQ(del_port(br, b), 0);
  EXPECT_EQ(br->mtu, 1500u);
  delete_bridge(br);
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}

SELFTEST(bridge, address_follows_ports) {
  net_device *br = new_bridge(), *a = port_dev(4, 9), *b = port_dev(4, 2);
  ASSERT_TRUE(br && a && b);
  // A random, locally administered unicast address of its own.
  EXPECT_EQ(br->dev_addr[0] & 0x03, 0x02);
  EXPECT_EQ(br->addr_assign_type, NET_ADDR_RANDOM);
  EXPECT_EQ(add_port(br, a), 0);
  EXPECT_EQ(memcmp(br->dev_addr, a->dev_addr, 6), 0);
  EXPECT_EQ(add_port(br, b), 0);
  EXPECT_EQ(memcmp(br->dev_addr, b->dev_addr, 6), 0);
  EXPECT_EQ(memcmp(br_of(br)->bridge_id_.addr, b->dev_addr, 6), 0);
  // An address change of a port moves its local entry and the bridge's.
  {
    rtnl_guard g;
    const u8 lower[6] = {0x02, 0, 0, 0, 4, 1};
    sockaddr sa = {1, {}};
    memcpy(sa.sa_data, lower, 6);
    EXPECT_EQ(dev_set_mac_address(a, &sa), 0);
  }
  EXPECT_EQ(br->dev_addr[5], 1);
  {
    rcu_read_guard r;
    br_fdb_entry *f = br_fdb_lookup(br_of(br), a->dev_addr, 0);
    EXPECT_TRUE(f && (f->flags & BR_FDB_LOCAL) && f->dst == br_port_get_rtnl(a));
  }
  EXPECT_EQ(del_port(br, a), 0);
  EXPECT_EQ(del_port(br, b), 0);
  static const u8 zero[6] = {};
  EXPECT_EQ(memcmp(br->dev_addr, zero, 6), 0);
  // With an address the user set, ports no longer change it.
  {
    rtnl_guard g;
    const u8 mine[6] = {0x02, 0, 0, 0, 4, 0x77};
    sockaddr sa = {1, {}};
    memcpy(sa.sa_data, mine, 6);
    EXPECT_EQ(dev_set_mac_address(br, &sa), 0);
    sa.sa_data[0] = 0x01;
    EXPECT_EQ(dev_set_mac_address(br, &sa), -EADDRNOTAVAIL);
  }
  EXPECT_EQ(add_port(br, a), 0);
  EXPECT_EQ(br->dev_addr[5], 0x77);
  EXPECT_EQ(del_port(br, a), 0);
  EXPECT_EQ(br->dev_addr[5], 0x77);
  delete_bridge(br);
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}

SELFTEST(bridge, fdb_local_entries) {
  net_device *br = new_bridge(), *a = port_dev(5, 1), *b = port_dev(5, 2), *c = port_dev(5, 3);
  ASSERT_TRUE(br && a && b && c);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(br), 0);
  }
  EXPECT_EQ(add_port(br, a), 0);
  EXPECT_EQ(add_port(br, b), 0);
  br_bridge *brr = br_of(br);
  // c's address, learnt behind a, then c joins: the entry turns local.
  EXPECT_EQ(receive(a, br->broadcast, c->dev_addr), RX_HANDLER_CONSUMED);
  {
    rcu_read_guard r;
    br_fdb_entry *f = br_fdb_lookup(brr, c->dev_addr, 0);
    EXPECT_TRUE(f && !(f->flags & BR_FDB_LOCAL) && f->dst == br_port_get_rtnl(a));
  }
  u64 seq = log_seq_now();
  EXPECT_EQ(add_port(br, c), 0);
  EXPECT_EQ(logged_since(seq, "adding interface brtp"), 1);
  EXPECT_EQ(logged_since(seq, "with same address as a received packet"), 1);
  {
    rcu_read_guard r;
    br_fdb_entry *f = br_fdb_lookup(brr, c->dev_addr, 0);
    EXPECT_TRUE(f && (f->flags & BR_FDB_LOCAL) && f->dst == br_port_get_rtnl(c));
  }
  // A frame with a local address as source is logged and changes nothing.
  seq = log_seq_now();
  EXPECT_EQ(receive(a, br->broadcast, c->dev_addr), RX_HANDLER_CONSUMED);
  EXPECT_TRUE(logged_since(seq, "received packet on") <= 1);
  {
    rcu_read_guard r;
    br_fdb_entry *f = br_fdb_lookup(brr, c->dev_addr, 0);
    EXPECT_TRUE(f && f->dst == br_port_get_rtnl(c));
  }
  // Two ports with one address: removing the entry's owner moves it.
  memcpy(b->dev_addr, c->dev_addr, 6);
  EXPECT_EQ(del_port(br, c), 0);
  {
    rcu_read_guard r;
    br_fdb_entry *f = br_fdb_lookup(brr, c->dev_addr, 0);
    EXPECT_TRUE(f && (f->flags & BR_FDB_LOCAL) && f->dst == br_port_get_rtnl(b));
  }
  // A multicast or zero source is dropped unlearnt.
  static const u8 mcast_src[6] = {0x03, 0, 0, 0, 5, 9}, zero[6] = {};
  EXPECT_EQ(receive(a, br->broadcast, mcast_src), RX_HANDLER_CONSUMED);
  EXPECT_EQ(receive(a, br->broadcast, zero), RX_HANDLER_CONSUMED);
  {
    rcu_read_guard r;
    EXPECT_TRUE(br_fdb_lookup(brr, mcast_src, 0) == nullptr);
    EXPECT_TRUE(br_fdb_lookup(brr, zero, 0) == nullptr);
  }
  // The pause address never passes; others go up the port device.
  static const u8 pause[6] = {0x01, 0x80, 0xc2, 0, 0, 0x01}, lldp[6] = {0x01, 0x80, 0xc2, 0, 0, 0x0e};
  static const u8 src[6] = {0x02, 0, 0, 0, 5, 0x20};
  EXPECT_EQ(receive(a, pause, src), RX_HANDLER_CONSUMED);
  EXPECT_EQ(receive(a, lldp, src), RX_HANDLER_PASS);
  delete_bridge(br);
  net_device *all[] = {a, b, c};
  for (net_device *d : all) test_netdev_destroy(d);
}

SELFTEST(bridge, fdb_ageing_and_extern) {
  net_device *br = new_bridge(), *a = port_dev(6, 1);
  ASSERT_TRUE(br && a);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(br), 0);
  }
  EXPECT_EQ(add_port(br, a), 0);
  br_bridge *brr = br_of(br);
  static const u8 h1[6] = {0x02, 0, 0, 0, 6, 0x10}, h2[6] = {0x02, 0, 0, 0, 6, 0x11};
  EXPECT_EQ(receive(a, br->broadcast, h1), RX_HANDLER_CONSUMED);
  br_port *p = br_port_get_rtnl(a);
  {
    rtnl_guard g;
    EXPECT_EQ(br_fdb_extern_add(brr, p, h2, 0), 0);
    EXPECT_EQ(br_fdb_extern_del(brr, p, h1, 0), -ENOENT);
  }
  br_fdb_entry *f1, *f2;
  {
    rcu_read_guard r;
    f1 = br_fdb_lookup(brr, h1, 0);
    f2 = br_fdb_lookup(brr, h2, 0);
    EXPECT_TRUE(f1 && f2 && (f2->flags & BR_FDB_EXT));
  }
  // The clock moved past the hold time: learnt entries age, external ones stay.
  ASSERT_TRUE(f1 && f2);
  f1->updated -= brr->ageing_time;
  f2->updated -= brr->ageing_time;
  {
    rcu_read_guard r;
    EXPECT_TRUE(br_fdb_lookup(brr, h1, 0) == nullptr);
    EXPECT_EQ(br_fdb_nud_state(brr, f1), 0x04);
  }
  br_fdb_gc((unsigned long)brr);
  synchronize_net();
  {
    rcu_read_guard r;
    EXPECT_TRUE(br_fdb_find(br_fdb_chain(brr, h1, 0), h1, 0) == nullptr);
    EXPECT_TRUE(br_fdb_find(br_fdb_chain(brr, h2, 0), h2, 0) != nullptr);
  }
  // While a topology change runs the forward delay is the hold time.
  EXPECT_EQ(receive(a, br->broadcast, h1), RX_HANDLER_CONSUMED);
  {
    rcu_read_guard r;
    f1 = br_fdb_lookup(brr, h1, 0);
  }
  ASSERT_TRUE(f1);
  f1->updated -= brr->forward_delay;
  EXPECT_TRUE(br_fdb_lookup(brr, h1, 0) != nullptr);
  brr->topology_change = 1;
  EXPECT_TRUE(br_fdb_lookup(brr, h1, 0) == nullptr);
  brr->topology_change = 0;
  {
    rtnl_guard g;
    EXPECT_EQ(br_fdb_extern_del(brr, p, h2, 0), 0);
  }
  // Ageing time 0 learns nothing.
  EXPECT_EQ(br_set_ageing_time(brr, 0), 0);
  static const u8 h3[6] = {0x02, 0, 0, 0, 6, 0x12};
  EXPECT_EQ(receive(a, br->broadcast, h3), RX_HANDLER_CONSUMED);
  EXPECT_TRUE(br_fdb_find(br_fdb_chain(brr, h3, 0), h3, 0) == nullptr);
  delete_bridge(br);
  test_netdev_destroy(a);
}

SELFTEST(bridge, root_election) {
  net_device *br = new_bridge(), *a = port_dev(7, 1), *b = port_dev(7, 2);
  ASSERT_TRUE(br && a && b);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(br), 0);
  }
  EXPECT_EQ(add_port(br, a), 0);
  EXPECT_EQ(add_port(br, b), 0);
  br_bridge *brr = br_of(br);
  br_port *pa = br_port_get_rtnl(a), *pb = br_port_get_rtnl(b);
  // In-kernel STP without the program.
  brr->stp_enabled = BR_KERNEL_STP;
  EXPECT_TRUE(br_is_root(brr));

  auto bpdu = [](u8 rp0, u8 rp1, u8 rmac, u32 cost, u8 bp0, u8 bmac, u16 port) {
    br_config_bpdu c = {};
    c.root.prio[0] = rp0;
    c.root.prio[1] = rp1;
    const u8 base[6] = {0x02, 0, 0, 0, 0x70, 0};
    memcpy(c.root.addr, base, 6);
    c.root.addr[5] = rmac;
    c.root_path_cost = (int)cost;
    c.bridge_id_.prio[0] = bp0;
    memcpy(c.bridge_id_.addr, base, 6);
    c.bridge_id_.addr[5] = bmac;
    c.port = port;
    c.max_age = 2000;
    c.hello_time = 200;
    c.forward_delay = 1500;
    return c;
  };
  struct row {
    const char *what;
    br_config_bpdu on_a, on_b;
    bool b_wins;
  };
  // Root 0x1000 beats 0x8000 whatever the address; then the path cost, the
  // designated bridge, the designated port and last the own port id.
  const row rows[] = {
      {"lower priority wins", bpdu(0x80, 0, 1, 0, 0x80, 1, 0x8001), bpdu(0x10, 0, 9, 0, 0x10, 9, 0x8001), true},
      {"same priority, smaller address", bpdu(0x10, 0, 5, 0, 0x10, 5, 0x8001), bpdu(0x10, 0, 4, 0, 0x10, 4, 0x8001),
       true},
      {"same root, smaller cost", bpdu(0x10, 0, 4, 10, 0x20, 6, 0x8001), bpdu(0x10, 0, 4, 5, 0x20, 7, 0x8001), true},
      {"same cost, smaller bridge", bpdu(0x10, 0, 4, 5, 0x20, 7, 0x8001), bpdu(0x10, 0, 4, 5, 0x20, 6, 0x8001),
       true},
      {"same bridge, smaller port", bpdu(0x10, 0, 4, 5, 0x20, 6, 0x8002), bpdu(0x10, 0, 4, 5, 0x20, 6, 0x8001),
       true},
      {"complete tie: the smaller own port id", bpdu(0x10, 0, 4, 5, 0x20, 6, 0x8001),
       bpdu(0x10, 0, 4, 5, 0x20, 6, 0x8001), false},
  };
  for (const row &r : rows) {
    br_lock_guard g(brr);
    // Start again as root with both ports designated.
    brr->designated_root = brr->bridge_id_;
    brr->root_path_cost = 0;
    brr->root_port = 0;
    br_port_become_designated(pa);
    br_port_become_designated(pb);
    pa->path_cost = pb->path_cost = 4;
    br_stp_recv_config(pa, &r.on_a);
    br_stp_recv_config(pb, &r.on_b);
    u16 want = r.b_wins ? pb->port_no : pa->port_no;
    if (brr->root_port != want)
      printk("bridge: root election row \"%s\": root port %u; a: state %u cost %u port %x id %x; b: state %u cost %u port %x id %x\n", r.what, brr->root_port,
             pa->state, pa->designated_cost, pa->designated_port, pa->port_id_, pb->state, pb->designated_cost, pb->designated_port, pb->port_id_);
    EXPECT_EQ(brr->root_port, want);
    EXPECT_FALSE(br_is_root(brr));
    del_timer(&pa->message_age_timer);
    del_timer(&pb->message_age_timer);
  }
  // A root-blocked port never becomes root port.
  {
    br_lock_guard g(brr);
    brr->designated_root = brr->bridge_id_;
    brr->root_path_cost = 0;
    brr->root_port = 0;
    br_port_become_designated(pa);
    br_port_become_designated(pb);
    pb->flags |= BR_ROOT_BLOCK;
    u64 seq = log_seq_now();
    br_config_bpdu better = bpdu(0x00, 0, 1, 0, 0x00, 1, 0x8001);
    br_stp_recv_config(pb, &better);
    EXPECT_TRUE(brr->root_port != pb->port_no);
    EXPECT_EQ(pb->state, BR_STATE_LISTENING);
    EXPECT_TRUE(logged_since(seq, "tried to become root port (blocked)") >= 1);
    pb->flags &= ~BR_ROOT_BLOCK;
  }
  brr->stp_enabled = BR_NO_STP;
  delete_bridge(br);
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}

SELFTEST(bridge, bpdu_times_and_sending) {
  EXPECT_EQ(br_time_to_wire(200), 0x0200);
  EXPECT_EQ(br_time_to_wire(2000), 0x1400);
  EXPECT_EQ(br_time_from_wire(0x0100), 100ul);
  EXPECT_EQ(br_time_from_wire(0x0001), 1ul);
  EXPECT_EQ(br_time_from_wire(0x1400), 2000ul);
  char id[32];
  bridge_id bid = {{0x80, 0x00}, {0x02, 0, 0, 0, 0, 0x10}};
  EXPECT_EQ(br_format_bridge_id(id, &bid), 18);
  EXPECT_STREQ(id, "8000.020000000010\n");

  net_device *br = new_bridge(), *a = port_dev(8, 1);
  ASSERT_TRUE(br && a);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(br), 0);
  }
  EXPECT_EQ(add_port(br, a), 0);
  br_bridge *brr = br_of(br);
  br_port *p = br_port_get_rtnl(a);
  brr->stp_enabled = BR_KERNEL_STP;
  a->header_ops = &eth_header_ops;
  test_netdev_sent_free(a);
  {
    br_lock_guard g(brr);
    br_send_config_for_port(p);
  }
  // One 35-byte configuration behind 14 + 3 header bytes, the hold timer running.
  EXPECT_EQ(test_priv(a)->nsent, 1);
  if (test_priv(a)->nsent == 1) {
    skbuff *s = test_priv(a)->sent[0];
    EXPECT_EQ(s->len, 14u + 3 + 35);
    const u8 *d = s->data;
    EXPECT_EQ(d[0], 0x01);
    EXPECT_EQ(d[14], 0x42);
    EXPECT_EQ(d[17 + 31], 0x02);  // hello 200 → 0x0200
    EXPECT_EQ(d[17 + 29], 0x14);  // max age 2000 → 0x1400
  }
  test_netdev_sent_free(a);
  EXPECT_TRUE(timer_pending(&p->hold_timer));
  // The hold timer defers the next one.
  {
    br_lock_guard g(brr);
    br_send_config_for_port(p);
  }
  EXPECT_EQ(test_priv(a)->nsent, 0);
  EXPECT_EQ(p->config_pending, 1);
  // No configuration whose message age reached max age.
  del_timer(&p->hold_timer);
  {
    br_lock_guard g(brr);
    brr->max_age = 0;
    p->config_pending = 0;
    br_send_config_for_port(p);
    brr->max_age = 2000;
  }
  EXPECT_EQ(test_priv(a)->nsent, 0);
  // Timers read 0 when idle.
  del_timer(&p->hold_timer);
  EXPECT_EQ(br_timer_remaining(&p->hold_timer), 0ul);
  EXPECT_EQ(br_timer_remaining(&brr->tcn_timer), 0ul);
  mod_timer(&brr->tcn_timer, jiffies + 300);
  EXPECT_TRUE(br_timer_remaining(&brr->tcn_timer) > 290);
  del_timer(&brr->tcn_timer);
  // A TCN from outside on a designated port is answered with a configuration.
  u64 seq = log_seq_now();
  {
    br_lock_guard g(brr);
    br_stp_recv_tcn(p);
  }
  EXPECT_EQ(logged_since(seq, "received tcn bpdu"), 1);
  EXPECT_EQ(logged_since(seq, "topology change detected, propagating"), 1);
  EXPECT_EQ(brr->topology_change, 1);
  EXPECT_TRUE(timer_pending(&brr->topology_change_timer));
  test_netdev_sent_free(a);
  brr->stp_enabled = BR_NO_STP;
  delete_bridge(br);
  test_netdev_destroy(a);
}

SELFTEST(bridge, events_and_requests) {
  net_device *br = new_bridge(), *a = port_dev(9, 1);
  ASSERT_TRUE(br && a);
  EXPECT_EQ(add_port(br, a), 0);
  {
    rtnl_guard g;
    // A port may not change its type.
    EXPECT_EQ(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, a) & NOTIFY_STOP_MASK, NOTIFY_STOP_MASK);
    // A forwarding request for a device outside any bridge.
    u64 seq = log_seq_now();
    ndmsg nd = {PF_BRIDGE, 0, 0, loopback_dev->ifindex, 0x80, 0, 0};
    static const u8 mac[6] = {0x02, 0, 0, 0, 9, 9};
    EXPECT_EQ(br_fdb_add_request(&nd, nullptr, loopback_dev, mac, 0, 0x400), -EINVAL);
    EXPECT_EQ(logged_since(seq, "bridge: RTM_NEWNEIGH lo not a bridge port"), 1);
  }
  // A sysfs write finding the routing lock busy is restarted.
  {
    rtnl_guard g;
    br_port *p = br_port_get_rtnl(a);
    attribute dummy = {"learning", 0644};
    EXPECT_EQ(brport_sysfs_ops.store(&p->kobj, &dummy, "1", 1), (ssize_t)-ERESTARTNOINTR);
    EXPECT_TRUE(signal_pending(current));
    clear_thread_flag(TIF_SIGPENDING);
  }
  // Unregistering a port device takes it out of the bridge.
  test_netdev_destroy(a);
  EXPECT_TRUE(list_empty(&br_of(br)->port_list));
  delete_bridge(br);
}

namespace {

struct hook_seen {
  unsigned hook;
  net_device *in, *out;
};
hook_seen hooks_seen[16];
int hooks_count;
unsigned hook_verdict[5] = {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT};

unsigned record_hook(void *, skbuff *skb, const nf_hook_point_state *state) {
  if (hooks_count < 16) hooks_seen[hooks_count++] = {state->hook, state->in, state->out};
  unsigned v = hook_verdict[state->hook];
  if (v == NF_STOLEN) kfree_skb(skb);
  return v;
}

bool hooks_are(const hook_seen *want, int n) {
  if (hooks_count != n) return false;
  for (int i = 0; i < n; i++)
    if (hooks_seen[i].hook != want[i].hook || hooks_seen[i].in != want[i].in || hooks_seen[i].out != want[i].out)
      return false;
  return true;
}

int route_hook_calls;
int route_everything(skbuff *) { return ++route_hook_calls; }
int xmit_hook_calls;
int take_xmit(skbuff *skb) {
  xmit_hook_calls++;
  kfree_skb(skb);
  return 1;
}
constinit const nf_br_ops_t take_all_ops = {.br_dev_xmit_hook = take_xmit};

}  // namespace

SELFTEST(bridge, hooks_and_paths) {
  net_device *br = new_bridge(), *a = port_dev(10, 1), *b = port_dev(10, 2);
  ASSERT_TRUE(br && a && b);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_open(br), 0);
  }
  EXPECT_EQ(add_port(br, a), 0);
  EXPECT_EQ(add_port(br, b), 0);
  static const u8 host_a[6] = {0x02, 0, 0, 0, 10, 0x20}, host_b[6] = {0x02, 0, 0, 0, 10, 0x21};
  // B's host speaks first, so frames for it are known unicast.
  EXPECT_EQ(receive(b, br->broadcast, host_b), RX_HANDLER_CONSUMED);
  test_netdev_sent_free(a);

  nf_hook_ops ops[5] = {};
  for (unsigned h = 0; h < 5; h++) {
    ops[h].hook = record_hook;
    ops[h].pf = NFPROTO_BRIDGE;
    ops[h].hooknum = h;
  }
  ASSERT_TRUE(nf_register_net_hooks(&init_net, ops, 5) == 0);
  // Forwarded unicast: pre-routing, forward, post-routing.
  hooks_count = 0;
  EXPECT_EQ(receive(a, host_b, host_a), RX_HANDLER_CONSUMED);
  const hook_seen fwd[] = {{0, a, nullptr}, {2, a, b}, {4, nullptr, b}};
  EXPECT_TRUE(hooks_are(fwd, 3));
  EXPECT_EQ(test_priv(b)->nsent, 1);
  test_netdev_sent_free(b);
  // Link-local: local-in on the port device, then up the port.
  hooks_count = 0;
  static const u8 lldp[6] = {0x01, 0x80, 0xc2, 0, 0, 0x0e};
  EXPECT_EQ(receive(a, lldp, host_a), RX_HANDLER_PASS);
  const hook_seen local[] = {{1, a, nullptr}};
  EXPECT_TRUE(hooks_are(local, 1));
  // To br0's address: pre-routing, then local-in towards the bridge.
  hooks_count = 0;
  EXPECT_EQ(receive(a, br->dev_addr, host_a), RX_HANDLER_CONSUMED);
  const hook_seen up[] = {{0, a, nullptr}, {1, a, nullptr}};
  EXPECT_TRUE(hooks_are(up, 2));
  // A stealing pre-routing hook keeps the frame from the ports.
  hooks_count = 0;
  hook_verdict[0] = NF_STOLEN;
  EXPECT_EQ(receive(a, host_b, host_a), RX_HANDLER_CONSUMED);
  hook_verdict[0] = NF_ACCEPT;
  EXPECT_EQ(test_priv(b)->nsent, 0);
  // A dropping local-in hook on a link-local frame: consumed, not passed up.
  hooks_count = 0;
  hook_verdict[1] = NF_DROP;
  EXPECT_EQ(receive(a, lldp, host_a), RX_HANDLER_CONSUMED);
  hook_verdict[1] = NF_ACCEPT;
  // The bridge's own transmit: local-out and post-routing on the port.
  hooks_count = 0;
  {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb_reserve(skb, 16);
    u8 *f = skb_put(skb, 60);
    memset(f, 0, 60);
    memcpy(f, host_b, 6);
    memcpy(f + 6, br->dev_addr, 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    skb->dev = br;
    bh_guard bh;
    EXPECT_EQ(dev_queue_xmit(skb), 0);
  }
  const hook_seen out[] = {{3, nullptr, b}, {4, nullptr, b}};
  EXPECT_TRUE(hooks_are(out, 2));
  EXPECT_EQ(test_priv(b)->nsent, 1);
  test_netdev_sent_free(b);
  nf_unregister_net_hooks(&init_net, ops, 5);

  // br_should_route_hook takes forwarding-port frames back to the stack.
  br_should_route_hook = route_everything;
  EXPECT_EQ(receive(a, host_b, host_a), RX_HANDLER_PASS);
  br_should_route_hook = nullptr;
  EXPECT_EQ(route_hook_calls, 1);
  EXPECT_EQ(test_priv(b)->nsent, 0);
  // nf_br_ops owns what the bridge device sends.
  nf_br_ops = &take_all_ops;
  {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb_reserve(skb, 16);
    memset(skb_put(skb, 60), 0xff, 60);
    skb->dev = br;
    bh_guard bh;
    EXPECT_EQ(dev_queue_xmit(skb), 0);
  }
  nf_br_ops = nullptr;
  EXPECT_EQ(xmit_hook_calls, 1);
  EXPECT_EQ(test_priv(a)->nsent + test_priv(b)->nsent, 0);

  // A frame built by receive offload is not forwarded.
  {
    skbuff *skb = frame_on(a, host_b, host_a, 0x0800);
    ASSERT_TRUE(skb);
    skb_shinfo(skb)->gso_size = 1000;
    skb->data_len = 1;
    skb->len += 1;
    bh_guard bh;
    rcu_read_guard r;
    EXPECT_EQ(br_rx_handler(&skb), RX_HANDLER_CONSUMED);
  }
  EXPECT_EQ(test_priv(b)->nsent, 0);

  // Stacked tags under a partial checksum: the network header goes past both.
  {
    skbuff *skb = frame_on(b, host_b, host_a, ETH_P_8021Q);
    ASSERT_TRUE(skb);
    u8 *f = skb->data - 14;
    f[16] = 0x88;
    f[17] = 0xa8;
    f[20] = 0x08;
    f[21] = 0x00;
    skb->mac_len = 14;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb->data - skb->head) + 8 + 20;
    skb->csum_offset = 6;
    bh_guard bh;
    EXPECT_EQ(br_dev_queue_push_xmit(&init_net, nullptr, skb), 0);
  }
  EXPECT_EQ(test_priv(b)->nsent, 1);
  if (test_priv(b)->nsent == 1) EXPECT_EQ(skb_network_offset(test_priv(b)->sent[0]), 22);
  test_netdev_sent_free(b);
  {
    // A final type 0 is dropped.
    skbuff *skb = frame_on(b, host_b, host_a, ETH_P_8021Q);
    ASSERT_TRUE(skb);
    skb->mac_len = 14;
    skb->ip_summed = CHECKSUM_PARTIAL;
    bh_guard bh;
    EXPECT_EQ(br_dev_queue_push_xmit(&init_net, nullptr, skb), 0);
  }
  EXPECT_EQ(test_priv(b)->nsent, 0);
  delete_bridge(br);
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}
