// Forwarding-table and bridge-link requests of the bridge family on test
// devices that are not bridge ports: the defaults that keep static
// addresses on the device's own lists, the request checks with their log
// lines, the dump layouts and the write-back of the targets still to do.
#include <veska/errno.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

constexpr int NDA_LLADDR = 2, NDA_VLAN = 5;

struct fdb_req {
  skbuff *skb;
  nlmsghdr *nlh;
  fdb_req(int type, u16 flags, int ifindex, u8 ndflags, u16 state = NUD_PERMANENT) {
    skb = alloc_skb(256, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(ndmsg), NLM_F_REQUEST | flags);
    auto *ndm = (ndmsg *)nlmsg_data(nlh);
    memset(ndm, 0, sizeof(*ndm));
    ndm->ndm_family = PF_BRIDGE;
    ndm->ndm_ifindex = ifindex;
    ndm->ndm_state = state;
    ndm->ndm_flags = ndflags;
    NETLINK_CB(skb).flags = NETLINK_SKB_DST;
  }
  ~fdb_req() { kfree_skb(skb); }
  fdb_req &addr(const u8 *a, int len = 6) {
    (void)nla_put(skb, NDA_LLADDR, len, a);
    return *this;
  }
  fdb_req &vlan(u16 vid, int len = 2) {
    u8 b[4] = {};
    memcpy(b, &vid, 2);
    (void)nla_put(skb, NDA_VLAN, len, b);
    return *this;
  }
  int run() {
    nlmsg_end(skb, nlh);
    rtnl_guard g;
    return rtnl_get_doit(PF_BRIDGE, nlh->nlmsg_type)(skb, nlh);
  }
};

bool on_list(const hw_addr_list *l, const u8 *a) {
  const hw_addr_entry *ha;
  list_for_each_entry (ha, &l->list, list)
    if (!memcmp(ha->addr, a, 6)) return true;
  return false;
}

struct dump_run {
  skbuff *req, *out;
  netlink_dump_state cb = {};
  int result;
  // A bridge index other than 0 asks for that bridge's entries only.
  dump_run(int type, int ifindex, int hdrlen, int br_index = 0) {
    req = alloc_skb(128, GFP_KERNEL);
    nlmsghdr *rh = nlmsg_put(req, 0, 4, type, hdrlen, NLM_F_REQUEST | NLM_F_DUMP);
    memset(nlmsg_data(rh), 0, (size_t)hdrlen);
    ((u8 *)nlmsg_data(rh))[0] = PF_BRIDGE;
    if (hdrlen >= (int)sizeof(ifinfomsg)) ((ifinfomsg *)nlmsg_data(rh))->ifi_index = ifindex;
    if (br_index) (void)nla_put_u32(req, IFLA_MASTER, (u32)br_index);
    nlmsg_end(req, rh);
    cb.skb = req;
    cb.nlh = rh;
    out = alloc_skb(3000, GFP_KERNEL);
    rtnl_guard g;
    result = rtnl_get_dumpit(PF_BRIDGE, type)(out, &cb);
  }
  ~dump_run() {
    kfree_skb(out);
    kfree_skb(req);
  }
};

// A set-link request with its flags element.
struct link_req {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  nlmsghdr *nlh;
  netlink_attr *flags;
  link_req(u8 family, int ifindex, u16 f) {
    nlh = nlmsg_put(skb, 0, 1, RTM_SETLINK, sizeof(ifinfomsg), NLM_F_REQUEST);
    auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
    memset(ifm, 0, sizeof(*ifm));
    ifm->ifi_family = family;
    ifm->ifi_index = ifindex;
    netlink_attr *af_nest = nla_nest_start(skb, IFLA_AF_SPEC);
    flags = (netlink_attr *)skb->tail;
    (void)nla_put_u16(skb, IFLA_BRIDGE_FLAGS, f);
    nla_nest_end(skb, af_nest);
    nlmsg_end(skb, nlh);
  }
  ~link_req() { kfree_skb(skb); }
  int run() {
    rtnl_guard g;
    return rtnl_bridge_setlink(skb, nlh);
  }
};

int self_setlink_result;
int test_setlink(net_device *, nlmsghdr *, u16) { return self_setlink_result; }
int test_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags) {
  return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0, BR_LEARNING | BR_FLOOD, BR_LEARNING | BR_FLOOD | BR_HAIRPIN_MODE,
                                 nlflags, filter_mask, nullptr);
}

}  // namespace

SELFTEST(rtnl_bridge, fdb_default_lists_and_checks) {
  net_device *dev = test_netdev_register("brt%d", true, false);
  ASSERT_TRUE(dev);
  int ix = dev->ifindex;
  const u8 uc[6] = {0x02, 0, 0, 0, 0, 0x31}, ll[6] = {0x01, 0x80, 0xC2, 0, 0, 0x0E},
           mc[6] = {0x01, 0x00, 0x5E, 0, 0, 0x01};
  int uc_before = dev->uc.count;
  // Flags 0 on a device that is not a bridge port: nobody serves it.
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, 0).addr(uc).run(), -EOPNOTSUPP);
  EXPECT_EQ(dev->uc.count, uc_before);
  // Self adds land on the unicast or multicast list.
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_SELF).addr(uc).run(), 0);
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_SELF).addr(ll).run(), 0);
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_SELF).addr(mc).run(), 0);
  EXPECT_TRUE(on_list(&dev->uc, uc));
  EXPECT_TRUE(on_list(&dev->uc, ll));
  EXPECT_TRUE(on_list(&dev->mc, mc));
  EXPECT_FALSE(on_list(&dev->mc, ll));
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_SELF).addr(uc).run(), 0);
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, NLM_F_EXCL, ix, NTF_SELF).addr(uc).run(), -EEXIST);
  // Only static entries.
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_SELF, NUD_REACHABLE).addr(uc).run(), -EINVAL);
  // Request checks and their exact lines.
  const struct {
    int ifindex;
    int addrlen;
    int vid;  // -1: none; -2: a 1-byte attribute
    int want;
    const char *line;
  } cases[] = {
      {0, 6, -1, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid ifindex"},
      {ix + 5000, 6, -1, -ENODEV, "PF_BRIDGE: RTM_NEWNEIGH with unknown ifindex"},
      {ix, 5, -1, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid address"},
      {ix, 0, -1, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid address"},
      {ix, 6, -2, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid vlan"},
      {ix, 6, 0, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id 0"},
      {ix, 6, 4095, -EINVAL, "PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id 4095"},
      // Valid VLANs get past the checks to the (absent) master.
      {ix, 6, 1, -EOPNOTSUPP, nullptr},
      {ix, 6, 4094, -EOPNOTSUPP, nullptr},
  };
  for (const auto &c : cases) {
    u64 seq = log_seq_now();
    fdb_req r(RTM_NEWNEIGH, 0, c.ifindex, 0);
    if (c.addrlen) r.addr(uc, c.addrlen);
    if (c.vid == -2) r.vlan(1, 1);
    else if (c.vid >= 0) r.vlan((u16)c.vid);
    EXPECT_EQ(r.run(), c.want);
    if (c.line) EXPECT_EQ(logged_since(seq, c.line), 1);
  }
  {
    u64 seq = log_seq_now();
    EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, 0, NTF_SELF).addr(uc).run(), -EINVAL);
    EXPECT_EQ(logged_since(seq, "PF_BRIDGE: RTM_DELNEIGH with invalid ifindex"), 1);
    EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_SELF).addr(uc).vlan(7).run(), -EINVAL);
    EXPECT_EQ(logged_since(seq, ": vlans aren't supported yet for dev_uc|mc_add()"), 1);
  }
  // The dump: one message per address, unicast list first.
  {
    dump_run d(RTM_GETNEIGH, ix, sizeof(ifinfomsg));
    int n = 0, rem = (int)d.out->len;
    for (nlmsghdr *h = (nlmsghdr *)d.out->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem), n++) {
      auto *ndm = (ndmsg *)nlmsg_data(h);
      EXPECT_EQ(ndm->ndm_family, PF_BRIDGE);
      EXPECT_EQ(ndm->ndm_state, NUD_PERMANENT);
      EXPECT_EQ(ndm->ndm_flags, NTF_SELF);
      EXPECT_EQ(ndm->ndm_ifindex, ix);
      EXPECT_EQ(h->nlmsg_len, 16u + 12u + 12u);
      EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
    }
    EXPECT_EQ(n, dev->uc.count + dev->mc.count);
    EXPECT_EQ(d.cb.args[0], (long)n);
  }
  // Deletes take the entries off again; a non-static delete is refused.
  EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, ix, NTF_SELF, 0).addr(uc).run(), -EINVAL);
  EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, ix, NTF_SELF).addr(uc).run(), 0);
  EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, ix, NTF_SELF).addr(ll).run(), 0);
  EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, ix, NTF_SELF).addr(mc).run(), 0);
  EXPECT_FALSE(on_list(&dev->uc, uc));
  EXPECT_FALSE(on_list(&dev->mc, mc));
  EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, ix, NTF_SELF).addr(uc).run(), -ENOENT);
  test_netdev_destroy(dev);
}

SELFTEST(rtnl_bridge, bridge_link_default_message_and_setlink) {
  static net_device_ops ops;
  ops = test_netdev_ops;
  ops.ndo_bridge_setlink = test_setlink;
  ops.ndo_bridge_getlink = test_getlink;
  net_device *dev = test_netdev_register("brt%d", false, false, 1, &ops);
  ASSERT_TRUE(dev);
  int ix = dev->ifindex;
  // The dump: the default bridge-link message in its attribute order.
  {
    dump_run d(RTM_GETLINK, 0, sizeof(ifinfomsg));
    nlmsghdr *mine = nullptr;
    int rem = (int)d.out->len;
    for (nlmsghdr *h = (nlmsghdr *)d.out->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem))
      if (((ifinfomsg *)nlmsg_data(h))->ifi_index == ix) mine = h;
    ASSERT_TRUE(mine);
    auto *ifm = (ifinfomsg *)nlmsg_data(mine);
    EXPECT_EQ(mine->nlmsg_type, (u16)RTM_NEWLINK);
    EXPECT_EQ(ifm->ifi_family, PF_BRIDGE);
    EXPECT_EQ(ifm->ifi_type, (u16)1);
    const int want[] = {IFLA_IFNAME, IFLA_MTU, IFLA_OPERSTATE, IFLA_ADDRESS, IFLA_AF_SPEC, IFLA_PROTINFO};
    int got[8], n = 0;
    const netlink_attr *a, *af_nest = nullptr, *prot = nullptr;
    int r;
    nla_for_each_attr (a, nlmsg_attrdata(mine, sizeof(ifinfomsg)), nlmsg_attrlen(mine, sizeof(ifinfomsg)), r) {
      if (n < 8) got[n++] = nla_type(a);
      if (nla_type(a) == IFLA_AF_SPEC) af_nest = a;
      if (nla_type(a) == IFLA_PROTINFO) prot = a;
      if (nla_type(a) == IFLA_OPERSTATE) EXPECT_EQ(nla_get_u8(a), IF_OPER_DOWN);
    }
    ASSERT_TRUE(n == 6 && af_nest && prot);
    for (int i = 0; i < 6; i++) EXPECT_EQ(got[i], want[i]);
    EXPECT_EQ(prot->nla_type, (u16)0x800C);
    const netlink_attr *fl = nla_find((const netlink_attr *)nla_data(af_nest), nla_len(af_nest), IFLA_BRIDGE_FLAGS);
    ASSERT_TRUE(fl);
    EXPECT_EQ(nla_get_u16(fl), BRIDGE_FLAGS_SELF);
    EXPECT_EQ(nla_len(af_nest), 16);  // flags and mode 0
    // Hairpin (off), learning (on), unicast flood (on), in the table's order.
    const int pwant[][2] = {{IFLA_BRPORT_MODE, 0}, {IFLA_BRPORT_LEARNING, 1}, {IFLA_BRPORT_UNICAST_FLOOD, 1}};
    n = 0;
    nla_for_each_attr (a, (const netlink_attr *)nla_data(prot), nla_len(prot), r) {
      if (n < 3) {
        EXPECT_EQ(nla_type(a), pwant[n][0]);
        EXPECT_EQ((int)nla_get_u8(a), pwant[n][1]);
      }
      n++;
    }
    EXPECT_EQ(n, 3);
  }
  // Set-link: a family other than 7, an unknown device, then the flags
  // element written back with what is still to do.
  EXPECT_EQ(link_req(0, ix, BRIDGE_FLAGS_SELF).run(), -EPFNOSUPPORT);
  EXPECT_EQ(link_req(PF_BRIDGE, ix + 5000, BRIDGE_FLAGS_SELF).run(), -ENODEV);
  // No master: the master target fails before anything changes.
  {
    link_req r(PF_BRIDGE, ix, BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF);
    EXPECT_EQ(r.run(), -EOPNOTSUPP);
    EXPECT_EQ(nla_get_u16(r.flags), BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF);
  }
  self_setlink_result = -EIO;
  {
    link_req r(PF_BRIDGE, ix, BRIDGE_FLAGS_SELF);
    EXPECT_EQ(r.run(), -EIO);
    EXPECT_EQ(nla_get_u16(r.flags), BRIDGE_FLAGS_SELF);
  }
  self_setlink_result = 0;
  {
    link_req r(PF_BRIDGE, ix, BRIDGE_FLAGS_SELF);
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(nla_get_u16(r.flags), 0);
  }
  // Delete-link: the device has no operation of its own.
  {
    link_req r(PF_BRIDGE, ix, BRIDGE_FLAGS_SELF);
    rtnl_guard g;
    EXPECT_EQ(rtnl_bridge_dellink(r.skb, r.nlh), -EOPNOTSUPP);
  }
  test_netdev_destroy(dev);
}

namespace {

// A self-test bridge master: it records what the core hands it and answers
// as each case sets.
struct master_calls {
  int fdb_add, fdb_del, fdb_dump, getlink, setlink, dellink;
  net_device *port;         // the device of the last request
  net_device *dump_filter;  // the port a dump asked about
  int getlink_br, getlink_port;
  int result;  // the answer of add, delete and set-link
} mc;

int master_fdb_add(ndmsg *, netlink_attr **, net_device *dev, const u8 *, u16, u16) {
  mc.fdb_add++;
  mc.port = dev;
  return mc.result;
}
int master_fdb_del(ndmsg *, netlink_attr **, net_device *dev, const u8 *, u16) {
  mc.fdb_del++;
  mc.port = dev;
  return mc.result;
}
int master_fdb_dump(skbuff *, netlink_dump_state *, net_device *, net_device *filter_dev, int idx) {
  mc.fdb_dump++;
  mc.dump_filter = filter_dev;
  return idx;
}
int master_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags) {
  mc.getlink++;
  if (dev->priv_flags & IFF_BRIDGE_PORT) mc.getlink_port++;
  else mc.getlink_br++;
  return 0;
}
int master_setlink(net_device *dev, nlmsghdr *, u16) {
  mc.setlink++;
  mc.port = dev;
  return mc.result;
}
int master_dellink(net_device *dev, nlmsghdr *, u16) {
  mc.dellink++;
  mc.port = dev;
  return mc.result;
}

}  // namespace

SELFTEST(rtnl_bridge, master_paths) {
  static net_device_ops br_ops, port_ops;
  br_ops = test_netdev_ops;
  br_ops.ndo_fdb_add = master_fdb_add;
  br_ops.ndo_fdb_del = master_fdb_del;
  br_ops.ndo_fdb_dump = master_fdb_dump;
  br_ops.ndo_bridge_getlink = master_getlink;
  br_ops.ndo_bridge_setlink = master_setlink;
  br_ops.ndo_bridge_dellink = master_dellink;
  port_ops = test_netdev_ops;
  port_ops.ndo_bridge_setlink = test_setlink;
  port_ops.ndo_bridge_getlink = test_getlink;
  net_device *br = test_netdev_register("brm%d", false, false, 1, &br_ops),
             *port = test_netdev_register("brp%d", false, false, 1, &port_ops);
  ASSERT_TRUE(br && port);
  mc = {};
  br->priv_flags |= IFF_EBRIDGE;
  {
    rtnl_guard g;
    ASSERT_TRUE(netdev_master_upper_dev_link(port, br) == 0);
  }
  const u8 addr[6] = {0x02, 0, 0, 0, 0, 0x42};
  int ix = port->ifindex, uc_before = port->uc.count;
  // Linked but not yet a bridge port: the master is not asked.
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, 0).addr(addr).run(), -EOPNOTSUPP);
  EXPECT_EQ(mc.fdb_add, 0);
  port->priv_flags |= IFF_BRIDGE_PORT;
  // Flags 0 mean the master alone.
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, 0).addr(addr).run(), 0);
  EXPECT_EQ(mc.fdb_add, 1);
  EXPECT_EQ(mc.port, port);
  EXPECT_EQ(port->uc.count, uc_before);
  // A master error ends the request before the device's own part.
  mc.result = -EIO;
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_MASTER | NTF_SELF).addr(addr).run(), -EIO);
  EXPECT_FALSE(on_list(&port->uc, addr));
  mc.result = 0;
  EXPECT_EQ(fdb_req(RTM_NEWNEIGH, 0, ix, NTF_MASTER | NTF_SELF).addr(addr).run(), 0);
  EXPECT_EQ(mc.fdb_add, 3);
  EXPECT_TRUE(on_list(&port->uc, addr));
  // Self alone leaves the master out.
  EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, ix, NTF_SELF).addr(addr).run(), 0);
  EXPECT_EQ(mc.fdb_del, 0);
  EXPECT_EQ(fdb_req(RTM_DELNEIGH, 0, ix, 0).addr(addr).run(), 0);
  EXPECT_EQ(mc.fdb_del, 1);
  EXPECT_EQ(mc.port, port);

  // Dumps: the port's entries come from its master, then from itself; a
  // bridge index picks that bridge's ports.
  {
    dump_run d(RTM_GETNEIGH, ix, sizeof(ifinfomsg));
    EXPECT_EQ(mc.fdb_dump, 1);
    EXPECT_EQ(mc.dump_filter, port);
  }
  {
    // The bridge's own entries, then its port's.
    dump_run d(RTM_GETNEIGH, 0, sizeof(ifinfomsg), br->ifindex);
    EXPECT_EQ(mc.fdb_dump, 3);
    EXPECT_EQ(mc.dump_filter, port);
  }
  {
    dump_run d(RTM_GETNEIGH, 0, sizeof(ifinfomsg), port->ifindex + 5000);
    EXPECT_EQ(d.result, -ENODEV);
  }
  // The bridge-link dump asks the master about its port and about itself,
  // and the port's own message names its master.
  {
    dump_run d(RTM_GETLINK, 0, sizeof(ifinfomsg));
    EXPECT_EQ(mc.getlink_port, 1);
    EXPECT_EQ(mc.getlink_br, 1);
    bool found = false;
    int rem = (int)d.out->len;
    for (nlmsghdr *h = (nlmsghdr *)d.out->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
      if (((ifinfomsg *)nlmsg_data(h))->ifi_index != ix) continue;
      const netlink_attr *m = nla_find(nlmsg_attrdata(h, sizeof(ifinfomsg)), nlmsg_attrlen(h, sizeof(ifinfomsg)),
                                       IFLA_MASTER);
      found = m && nla_get_u32(m) == (u32)br->ifindex;
    }
    EXPECT_TRUE(found);
  }

  // Set-link to master and self, failing in self: the master's change
  // stays and the request says only self is left to do.
  self_setlink_result = -EIO;
  {
    link_req r(PF_BRIDGE, ix, BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF);
    EXPECT_EQ(r.run(), -EIO);
    EXPECT_EQ(mc.setlink, 1);
    EXPECT_EQ(mc.port, port);
    EXPECT_EQ(nla_get_u16(r.flags), BRIDGE_FLAGS_SELF);
  }
  self_setlink_result = 0;
  mc.result = -EINVAL;
  {
    link_req r(PF_BRIDGE, ix, 0);
    EXPECT_EQ(r.run(), -EINVAL);
    EXPECT_EQ(mc.setlink, 2);
  }
  mc.result = 0;
  // Delete-link: flags 0 go to the master.
  {
    link_req r(PF_BRIDGE, ix, 0);
    rtnl_guard g;
    EXPECT_EQ(rtnl_bridge_dellink(r.skb, r.nlh), 0);
    EXPECT_EQ(mc.dellink, 1);
  }
  port->priv_flags &= ~IFF_BRIDGE_PORT;
  {
    rtnl_guard g;
    netdev_upper_dev_unlink(port, br);
  }
  // Without the master again: the master target has nobody to serve it.
  {
    link_req r(PF_BRIDGE, ix, BRIDGE_FLAGS_MASTER);
    EXPECT_EQ(r.run(), -EOPNOTSUPP);
    EXPECT_EQ(mc.setlink, 2);
  }
  test_netdev_destroy(port);
  test_netdev_destroy(br);
}
