// The switch tree of the TL-WR941ND with its emulated 88E6060 (elsewhere
// skipped): the slave devices and their bus, the trailer tag both ways,
// the slave device operations, and the cost of one frame each way.
#include <veska/bottom_half.h>
#include <veska/delay.h>
#include <veska/dsa.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/ethtool.h>
#include <veska/ip_fib.h>
#include <veska/net_namespace.h>
#include <veska/slab.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/switchdev.h>
#include <mips/mipsregs.h>

#include "../../net/bridge/br_private.h"
#include "bench_window.h"
#include "log_search.h"

namespace {

net_device *dev_named(const char *name) {
  rtnl_guard g;
  return __dev_get_by_name(&init_net, name);
}

dsa_tree *the_tree() {
  net_device *eth0 = dev_named("eth0");
  return eth0 ? (dsa_tree *)eth0->dsa_ptr : nullptr;
}

#define NEED_TREE(var)                                                          \
  dsa_tree *var = the_tree();                                                   \
  if (!var) {                                                                   \
    __st->skip = "no switch tree on this board (the TL-WR941ND has an 88E6060)"; \
    return;                                                                     \
  }

constexpr u16 kProbeType = 0x88b5;

// What reached a slave device's protocol handler.
struct delivery {
  int count;
  net_device *dev;
  unsigned len;
  u8 ip_summed;
} seen;

int probe_rcv(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  seen.count++;
  seen.dev = dev;
  seen.len = skb->len;
  seen.ip_summed = skb->ip_summed;
  kfree_skb(skb);
  return 0;
}

packet_handler dsa_probe_type = {.type = cpu_to_be16(kProbeType), .dev = nullptr, .func = probe_rcv,
                             .id_match = nullptr, .af_packet_priv = nullptr, .list = {}};

// A frame as the master hands it to the tag receiver: classified on the
// master (header pulled), its last four bytes the trailer.
skbuff *master_frame(net_device *master, unsigned payload, const u8 trailer[4]) {
  skbuff *skb = alloc_skb(payload + 64, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, NET_IP_ALIGN);
  u8 *f = skb_put(skb, ETH_HLEN + payload + (trailer ? 4 : 0));
  memset(f, 0, skb->len);
  memcpy(f, master->dev_addr, 6);
  const u8 peer[6] = {0x02, 0, 0, 0, 0xaa, 1};
  memcpy(f + 6, peer, 6);
  f[12] = kProbeType >> 8;
  f[13] = kProbeType & 0xff;
  for (unsigned i = 0; i < payload; i++) f[ETH_HLEN + i] = (u8)i;
  if (trailer) memcpy(f + ETH_HLEN + payload, trailer, 4);
  skb->protocol = eth_type_trans(skb, master);
  return skb;
}

int receive(dsa_tree *dst, skbuff *skb) {
  seen = {};
  bh_guard bh;
  rcu_read_guard rcu;
  return dsa_trailer_rcv(skb, dst->master_netdev, nullptr, dst->master_netdev);
}

skbuff *slave_frame(net_device *slave, unsigned len) {
  skbuff *skb = alloc_skb(len + 32, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 16);
  u8 *f = skb_put(skb, len);
  for (unsigned i = 0; i < len; i++) f[i] = (u8)(i | 1);
  skb->dev = slave;
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  return skb;
}

}  // namespace

// First, while no other case has started lan1's PHY: its state machine
// then needs two passes a second apart for each change.
SELFTEST(dsa, link_poll_drives_carrier) {
  NEED_TREE(dst);
  dsa_chip *ds = dst->ds[0];
  if (!ds->drv->poll_link) SELFTEST_SKIP("this switch's driver has no link poll (the 88E6063's has)");
  net_device *master = dst->master_netdev, *lan1 = ds->ports[1];
  // The poll's first run (a whole second after the probe) has gone by, so
  // from now on it runs at every whole second.
  msleep(1500);
  {
    rtnl_guard g;
    ASSERT_TRUE(dev_open(master) == 0);
    ASSERT_TRUE(dev_open(lan1) == 0);
  }
  // The poll runs once a second and sees the cabled port's link first.
  u64 seq = log_seq_now();
  for (int i = 0; i < 30 && !logged_since(seq, "lan1: link up"); i++) msleep(100);
  EXPECT_EQ(logged_since(seq, "lan1: link up, 100 Mb/s, full duplex, flow control"), 1);
  EXPECT_TRUE(netif_carrier_ok(lan1));
  // The boot test pulls port 1's cable 4.5 s after boot: the poll sees the
  // loss before the PHY's state machine does.
  seq = log_seq_now();
  for (int i = 0; i < 50 && !logged_since(seq, "lan1: link down"); i++) msleep(100);
  EXPECT_EQ(logged_since(seq, "lan1: link down"), 1);
  EXPECT_FALSE(netif_carrier_ok(lan1));
  rtnl_guard g;
  (void)dev_close(lan1);
}

SELFTEST(dsa, slaves_of_the_tree) {
  NEED_TREE(dst);
  net_device *master = dst->master_netdev;
  EXPECT_TRUE(netdev_uses_dsa(master));
  EXPECT_EQ(dst->cpu_switch, 0);
  EXPECT_EQ(dst->cpu_port, 5);
  EXPECT_EQ(dst->tag_protocol, DSA_TAG_PROTO_TRAILER);
  dsa_chip *ds = dst->ds[0];
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->phys_port_mask, 0x1fu);
  // The boot test finds this address in the switch's globals.
  printk("dsa: master address %pM\n", master->dev_addr);
  const char *names[] = {"wan", "lan1", "lan2", "lan3", "lan4"};
  for (int p = 0; p < 5; p++) {
    net_device *slave = dev_named(names[p]);
    ASSERT_TRUE(slave);
    EXPECT_EQ(ds->ports[p], slave);
    EXPECT_TRUE(dsa_port_dev_check(slave));
    EXPECT_TRUE(ether_addr_equal(slave->dev_addr, master->dev_addr));
    EXPECT_STREQ(slave->dev.type->name, "dsa");
    auto *priv = (dsa_port_priv *)netdev_priv(slave);
    EXPECT_EQ(priv->port, p);
    ASSERT_TRUE(priv->phy);
    EXPECT_EQ(priv->phy->bus, ds->slave_mii_bus);
    EXPECT_EQ(priv->phy->addr, p);
    EXPECT_EQ(slave->netdev_ops->ndo_get_iflink(slave), master->ifindex);
    switchdev_attr attr;
    EXPECT_EQ(netdev_switch_parent_id(slave, &attr), 0);
    EXPECT_EQ(attr.u.ppid.id_len, 4);
    EXPECT_EQ(attr.u.ppid.id[0] | attr.u.ppid.id[1] | attr.u.ppid.id[2] | attr.u.ppid.id[3], 0);
  }
  EXPECT_EQ(ds->ports[5], nullptr);
  // The slave bus reaches only the front ports' PHYs.
  mii_bus *bus = ds->slave_mii_bus;
  EXPECT_STREQ(bus->name, "dsa slave smi");
  EXPECT_STREQ(bus->id, "dsa-0:00");
  EXPECT_EQ(bus->phy_mask, ~0x1fu);
  EXPECT_EQ(mdiobus_read(bus, 5, MII_PHYSID1), 0xffff);
  EXPECT_EQ(mdiobus_read(bus, 0, MII_PHYSID1), 0x0141);
  // The driver itself refuses ports past its last.
  EXPECT_EQ(ds->drv->phy_read(ds, 6, MII_PHYSID1), 0xffff);
  EXPECT_EQ(ds->drv->phy_read(ds, 7, MII_PHYSID1), 0xffff);
}

SELFTEST(dsa, trailer_on_transmit) {
  NEED_TREE(dst);
  net_device *lan3 = dst->ds[0]->ports[3];
  struct {
    unsigned len, out;
  } cases[] = {{42, 64}, {59, 64}, {60, 64}, {1514, 1518}};
  for (auto &c : cases) {
    skbuff *skb = slave_frame(lan3, c.len);
    ASSERT_TRUE(skb);
    skbuff *out = dsa_trailer_xmit(skb, lan3);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->len, c.out);
    const u8 *t = out->data + out->len - 4;
    EXPECT_EQ(t[0], 0x80);
    EXPECT_EQ(t[1], 0x08);
    EXPECT_EQ(t[2], 0x10);
    EXPECT_EQ(t[3], 0x00);
    bool frame_kept = true, zero_pad = true;
    for (unsigned i = 0; i < c.len; i++) frame_kept &= out->data[i] == (u8)(i | 1);
    for (unsigned i = c.len; i < c.out - 4; i++) zero_pad &= out->data[i] == 0;
    EXPECT_TRUE(frame_kept);
    EXPECT_TRUE(zero_pad);
    EXPECT_EQ(skb_headroom(out), NET_IP_ALIGN);
    kfree_skb(out);
  }
}

SELFTEST(dsa, trailer_on_receive) {
  NEED_TREE(dst);
  dsa_chip *ds = dst->ds[0];
  dev_add_pack(&dsa_probe_type);
  struct {
    u8 trailer[4];
    int port;  // -1: dropped
  } cases[] = {
      {{0x80, 0x03, 0x10, 0x00}, 3}, {{0x80, 0x01, 0x00, 0x00}, 1}, {{0x80, 0x08, 0x00, 0x00}, -1},
      {{0x81, 0x01, 0x00, 0x00}, -1}, {{0x80, 0x01, 0x20, 0x00}, -1}, {{0x80, 0x05, 0x10, 0x00}, -1},
      {{0x80, 0x01, 0x00, 0x01}, -1},
  };
  for (auto &c : cases) {
    skbuff *skb = master_frame(dst->master_netdev, 46, c.trailer);
    ASSERT_TRUE(skb);
    u64 rx_before = c.port >= 0 ? ds->ports[c.port]->stats.rx_packets : 0;
    EXPECT_EQ(receive(dst, skb), 0);
    if (c.port < 0) {
      EXPECT_EQ(seen.count, 0);
      continue;
    }
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.dev, ds->ports[c.port]);
    EXPECT_EQ(seen.len, 46u);  // the trailer trimmed
    EXPECT_EQ(ds->ports[c.port]->stats.rx_packets, rx_before + 1);
  }
  // A runt: fewer than four bytes after the header hold no trailer.
  for (unsigned payload : (const unsigned[]){0u, 3u}) {
    skbuff *skb = master_frame(dst->master_netdev, payload, nullptr);
    ASSERT_TRUE(skb);
    EXPECT_EQ(receive(dst, skb), 0);
    EXPECT_EQ(seen.count, 0);
  }
  // A clone's sharer keeps the trailer; a complete checksum covered it.
  const u8 lan1[4] = {0x80, 0x01, 0x00, 0x00};
  skbuff *skb = master_frame(dst->master_netdev, 46, lan1);
  ASSERT_TRUE(skb);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  ASSERT_TRUE(clone);
  EXPECT_EQ(receive(dst, clone), 0);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.len, 46u);
  EXPECT_EQ(seen.ip_summed, CHECKSUM_NONE);
  EXPECT_EQ(skb->len, 50u);
  EXPECT_EQ(memcmp(skb->data + 46, lan1, 4), 0);
  kfree_skb(skb);
  dev_remove_pack(&dsa_probe_type);
}

SELFTEST(dsa, slave_open_addresses_and_flags) {
  NEED_TREE(dst);
  net_device *master = dst->master_netdev, *lan1 = dst->ds[0]->ports[1];
  EXPECT_EQ(br_bridge_create(&init_net, "brdsa"), 0);
  rtnl_guard g;
  bool master_was_up = master->flags & IFF_UP;
  if (master_was_up) (void)dev_close(master);
  EXPECT_EQ(dev_open(lan1), -ENETDOWN);
  ASSERT_TRUE(dev_open(master) == 0);
  ASSERT_TRUE(dev_open(lan1) == 0);
  // A new address of the slave is one the master must accept.
  int uc_before = master->uc.count;
  sockaddr sa = {};
  sa.sa_family = ARPHRD_ETHER;
  const u8 addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(sa.sa_data, addr, 6);
  EXPECT_EQ(dev_set_mac_address(lan1, &sa), 0);
  EXPECT_EQ(master->uc.count, uc_before + 1);
  sa.sa_data[0] = 0x01;
  EXPECT_EQ(dev_set_mac_address(lan1, &sa), -EADDRNOTAVAIL);
  memcpy(sa.sa_data, master->dev_addr, 6);
  EXPECT_EQ(dev_set_mac_address(lan1, &sa), 0);
  EXPECT_EQ(master->uc.count, uc_before);
  // Promiscuity and all-multicast follow to the master.
  u32 promisc = master->promiscuity, allmulti = master->allmulti;
  EXPECT_EQ(dev_set_promiscuity(lan1, 1), 0);
  EXPECT_EQ(master->promiscuity, promisc + 1);
  EXPECT_EQ(dev_set_promiscuity(lan1, -1), 0);
  EXPECT_EQ(master->promiscuity, promisc);
  EXPECT_EQ(dev_set_allmulti(lan1, 1), 0);
  EXPECT_EQ(master->allmulti, allmulti + 1);
  EXPECT_EQ(dev_set_allmulti(lan1, -1), 0);
  EXPECT_EQ(master->allmulti, allmulti);
  // The master of a tree with a tag receiver is no bridge port.
  net_device *br = __dev_get_by_name(&init_net, "brdsa");
  ASSERT_TRUE(br);
  EXPECT_EQ(br_port_add(br_of(br), master), -EINVAL);
  br_bridge_delete(br, nullptr);
  (void)dev_close(lan1);
  if (!master_was_up) (void)dev_close(master);
}

SELFTEST(dsa, ethtool_of_a_slave) {
  NEED_TREE(dst);
  net_device *lan2 = dst->ds[0]->ports[2];
  const ethtool_ops *ops = lan2->ethtool_ops;
  ethtool_drvinfo info = {};
  ops->get_drvinfo(lan2, &info);
  EXPECT_STREQ(info.driver, "dsa");
  EXPECT_STREQ(info.version, "0.1");
  EXPECT_STREQ(info.fw_version, "N/A");
  EXPECT_STREQ(info.bus_info, "platform");
  EXPECT_EQ(ops->get_sset_count(lan2, ETH_SS_STATS), 4);
  EXPECT_EQ(ops->get_sset_count(lan2, ETH_SS_TEST), -EOPNOTSUPP);
  u8 names[4 * ETH_GSTRING_LEN] = {};
  ops->get_strings(lan2, ETH_SS_STATS, names);
  EXPECT_STREQ((const char *)names, "tx_packets");
  EXPECT_STREQ((const char *)names + 3 * ETH_GSTRING_LEN, "rx_bytes");
  u64 values[4];
  ops->get_ethtool_stats(lan2, nullptr, values);
  EXPECT_EQ(values[0], lan2->stats.tx_packets);
  EXPECT_EQ(values[3], lan2->stats.rx_bytes);
  // The 88E6060 has no register dump, EEPROM, wake-on-LAN or EEE.
  EXPECT_EQ(ops->get_regs_len(lan2), -EOPNOTSUPP);
  EXPECT_EQ(ops->get_eeprom_len(lan2), 0);
  ethtool_eee eee = {};
  EXPECT_EQ(ops->get_eee(lan2, &eee), -EOPNOTSUPP);
  ethtool_wolinfo wol = {};
  EXPECT_EQ(ops->set_wol(lan2, &wol), -EOPNOTSUPP);
  // Settings come from the port's PHY.
  ethtool_cmd cmd = {};
  EXPECT_EQ(ops->get_settings(lan2, &cmd), 0);
  EXPECT_EQ(cmd.phy_address, 2);
  // Bridge and FDB requests without driver support.
  switchdev_obj_port_fdb fdb = {};
  fdb.obj.id = SWITCHDEV_OBJ_ID_PORT_FDB;
  rtnl_guard g;
  EXPECT_EQ(switchdev_port_obj_add(lan2, &fdb.obj), -EOPNOTSUPP);
  switchdev_attr stp = {};
  stp.id = SWITCHDEV_ATTR_ID_PORT_STP_STATE;
  EXPECT_EQ(switchdev_port_attr_set(lan2, &stp), -EOPNOTSUPP);
  // A route through the port is offered, refused by the slave, and added
  // in software without the offload mark.
  auto *fi = (fib_info *)kzalloc(sizeof(fib_info) + sizeof(fib_nexthop), GFP_KERNEL);
  ASSERT_TRUE(fi);
  fi->fib_net = &init_net;
  fi->fib_nhs = 1;
  fi->fib_nh[0].nh_dev = lan2;
  EXPECT_EQ(switchdev_fib_ipv4_add(0x0ae70200, 24, fi, 0, 1, 0, 254), 0);
  EXPECT_FALSE(fi->fib_flags & RTNH_F_OFFLOAD);
  kfree(fi);
}

SELFTEST(dsa, bench_trailer_rx_tx) {
  NEED_TREE(dst);
  constexpr u32 FRAMES = 1000;
  net_device *lan1 = dst->ds[0]->ports[1];
  net_device *master = dst->master_netdev;
  const u8 lan1_trailer[4] = {0x80, 0x01, 0x00, 0x00};
  dev_add_pack(&dsa_probe_type);
  u32 ticks = 0;
  int ok = 0;
  {
    bh_guard bh;
    rcu_read_guard rcu;
    selftest_bench_begin();
    for (u32 i = 0; i < FRAMES; i++) {
      // Transmit: lan1's tag up to the master's queue (taken back here).
      skbuff *skb = slave_frame(lan1, 64);
      skbuff *rx = master_frame(master, 46, lan1_trailer);
      if (!skb || !rx) break;
      u32 start = read_c0_count();
      skbuff *out = dsa_trailer_xmit(skb, lan1);
      ticks += read_c0_count() - start;
      kfree_skb(out);
      // Receive: from the master's 0x00F8 handler to lan1's protocol handler.
      int before = seen.count;
      start = read_c0_count();
      (void)dsa_trailer_rcv(rx, master, nullptr, master);
      ticks += read_c0_count() - start;
      ok += seen.count == before + 1;
    }
    selftest_bench_end();
  }
  dev_remove_pack(&dsa_probe_type);
  EXPECT_EQ(ok, (int)FRAMES);
  printk("dsa_trailer_rx_tx %u instructions\n", ticks * 2 / FRAMES);
}

namespace {

// A driver that records the offload calls the slave devices make, in
// place of the 88E6060's (which has none of them).
struct offload_log {
  int joins, leaves, stp_calls, vlan_prepares, vlan_adds, fdb_prepares, fdb_adds;
  int join_err;
  u32 join_mask[4], leave_mask[4];
  int join_port[4], leave_port[4];
  u8 stp_state[DSA_MAX_PORTS];
} olog;

int rec_join(dsa_chip *, int port, u32 mask) {
  if (olog.joins < 4) olog.join_port[olog.joins] = port, olog.join_mask[olog.joins] = mask;
  olog.joins++;
  return olog.join_err;
}
int rec_leave(dsa_chip *, int port, u32 mask) {
  if (olog.leaves < 4) olog.leave_port[olog.leaves] = port, olog.leave_mask[olog.leaves] = mask;
  olog.leaves++;
  return 0;
}
int rec_stp(dsa_chip *, int port, u8 state) {
  olog.stp_calls++;
  olog.stp_state[port] = state;
  return 0;
}
int rec_vlan_prepare(dsa_chip *, int, const switchdev_obj_port_vlan *, switchdev_trans *) {
  olog.vlan_prepares++;
  return 0;
}
int rec_vlan_add(dsa_chip *, int, const switchdev_obj_port_vlan *, switchdev_trans *) {
  olog.vlan_adds++;
  return 0;
}
// VLANs 10 (ports 3 and 4, 3 untagged) and 20 (port 1); PVID 20.
int rec_vlan_getnext(dsa_chip *, u16 *vid, unsigned long *ports, unsigned long *untagged) {
  if (*vid < 10) {
    *vid = 10, *ports = 0x18, *untagged = 0x8;
  } else if (*vid < 20) {
    *vid = 20, *ports = 0x2, *untagged = 0;
  } else {
    return -ENOENT;
  }
  return 0;
}
int rec_pvid_get(dsa_chip *, int, u16 *pvid) {
  *pvid = 20;
  return 0;
}
int rec_fdb_prepare(dsa_chip *, int, const switchdev_obj_port_fdb *, switchdev_trans *) {
  olog.fdb_prepares++;
  return 0;
}
int rec_fdb_add(dsa_chip *, int, const switchdev_obj_port_fdb *, switchdev_trans *) {
  olog.fdb_adds++;
  return 0;
}

struct dumped {
  int n;
  u16 vid[4], flags[4];
} vdump;
int collect_vlan(switchdev_obj *obj) {
  auto *v = (switchdev_obj_port_vlan *)obj;
  if (vdump.n < 4) vdump.vid[vdump.n] = v->vid_begin, vdump.flags[vdump.n] = v->flags;
  vdump.n++;
  return 0;
}

int vlan_add(net_device *dev, u16 begin, u16 end) {
  switchdev_obj_port_vlan v = {};
  v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
  v.vid_begin = begin;
  v.vid_end = end;
  return switchdev_port_obj_add(dev, &v.obj);
}

}  // namespace

SELFTEST(dsa, offload_through_the_chip_driver) {
  NEED_TREE(dst);
  dsa_chip *ds = dst->ds[0];
  net_device *lan1 = ds->ports[1], *lan2 = ds->ports[2];
  // Bridging with the 88E6060 itself: nothing to offload, nothing to warn.
  u64 seq = log_seq_now();
  ASSERT_TRUE(br_bridge_create(&init_net, "brsw") == 0);
  net_device *br = dev_named("brsw");
  ASSERT_TRUE(br);
  {
    rtnl_guard g;
    EXPECT_EQ(br_port_add(br_of(br), lan1), 0);
    switchdev_deferred_process();
    EXPECT_EQ(br_port_del(br_of(br), lan1), 0);
  }
  EXPECT_EQ(logged_since(seq, "failed to reflect master change"), 0);
  EXPECT_EQ(logged_since(seq, "error setting offload STP state"), 0);
  EXPECT_EQ(logged_since(seq, "failed to set HW ageing time"), 0);

  dsa_switch_driver *real = ds->drv;
  dsa_switch_driver recording = *real;
  recording.port_join_bridge = rec_join;
  recording.port_leave_bridge = rec_leave;
  recording.port_stp_update = rec_stp;
  recording.port_vlan_prepare = rec_vlan_prepare;
  recording.port_vlan_add = rec_vlan_add;
  recording.vlan_getnext = rec_vlan_getnext;
  recording.port_pvid_get = rec_pvid_get;
  recording.port_fdb_prepare = rec_fdb_prepare;
  recording.port_fdb_add = rec_fdb_add;
  olog = {};
  ds->drv = &recording;
  {
    rtnl_guard g;
    // Each join passes the bridge's front ports on this switch.
    EXPECT_EQ(br_port_add(br_of(br), lan1), 0);
    EXPECT_EQ(br_port_add(br_of(br), lan2), 0);
    EXPECT_EQ(olog.joins, 2);
    EXPECT_EQ(olog.join_port[0], 1);
    EXPECT_EQ(olog.join_mask[0], 0x2u);
    EXPECT_EQ(olog.join_port[1], 2);
    EXPECT_EQ(olog.join_mask[1], 0x6u);
    // The ports' STP states reach the chip when the queue runs.
    switchdev_deferred_process();
    EXPECT_TRUE(olog.stp_calls >= 2);
    EXPECT_EQ(olog.stp_state[1], br_port_get_rtnl(lan1)->state);
    EXPECT_EQ(olog.stp_state[2], br_port_get_rtnl(lan2)->state);
    // VLANs: none from 0; none shared with a port of another bridge.
    EXPECT_EQ(vlan_add(lan1, 0, 5), -EOPNOTSUPP);
    EXPECT_EQ(vlan_add(lan1, 5, 15), -EOPNOTSUPP);  // VLAN 10's lowest member is lan3
    EXPECT_EQ(olog.vlan_prepares, 0);
    EXPECT_EQ(vlan_add(lan1, 15, 25), 0);
    EXPECT_EQ(olog.vlan_prepares, 1);
    EXPECT_EQ(olog.vlan_adds, 1);
    switchdev_obj_port_fdb fdb = {};
    fdb.obj.id = SWITCHDEV_OBJ_ID_PORT_FDB;
    EXPECT_EQ(switchdev_port_obj_add(lan1, &fdb.obj), 0);
    EXPECT_EQ(olog.fdb_prepares, 1);
    EXPECT_EQ(olog.fdb_adds, 1);
    // The dump: lan1 is in VLAN 20, its PVID; lan3 untagged in 10.
    vdump = {};
    switchdev_obj_port_vlan v = {};
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    EXPECT_EQ(switchdev_port_obj_dump(lan1, &v.obj, collect_vlan), 0);
    EXPECT_EQ(vdump.n, 1);
    EXPECT_EQ(vdump.vid[0], 20);
    EXPECT_EQ(vdump.flags[0], BRIDGE_VLAN_INFO_PVID);
    vdump = {};
    EXPECT_EQ(switchdev_port_obj_dump(ds->ports[3], &v.obj, collect_vlan), 0);
    EXPECT_EQ(vdump.n, 1);
    EXPECT_EQ(vdump.vid[0], 10);
    EXPECT_EQ(vdump.flags[0], BRIDGE_VLAN_INFO_UNTAGGED);
    // Leaving: the mask of the ports still in, and forwarding on its own.
    EXPECT_EQ(br_port_del(br_of(br), lan1), 0);
    EXPECT_EQ(olog.leaves, 1);
    EXPECT_EQ(olog.leave_port[0], 1);
    EXPECT_EQ(olog.leave_mask[0], 0x4u);
    EXPECT_EQ(olog.stp_state[1], 3);
    // A join the chip refuses is reported, not fatal.
    olog.join_err = -EIO;
    seq = log_seq_now();
    EXPECT_EQ(br_port_add(br_of(br), lan1), 0);
    EXPECT_EQ(logged_since(seq, "lan1: failed to reflect master change"), 1);
    EXPECT_EQ(br_port_del(br_of(br), lan1), 0);
    EXPECT_EQ(br_port_del(br_of(br), lan2), 0);
    switchdev_deferred_process();
    ds->drv = real;
    br_bridge_delete(br, nullptr);
  }
}
