// Link messages and link requests with a link type of the test's own:
// creation by kind with numbered names, the type's attributes in the
// message, the size bound, deletion by name and by group, a dump that
// resumes inside a hash bucket and flags a list change, and unregistering
// a type with its devices.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include <veska/printk.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

constexpr int VT_DATA_TAG = 1;

void vt_setup(net_device *dev) {
  test_netdev_setup(dev);
  ether_setup(dev);
  dev->tx_queue_len = 0;
}

// The type's own data: one tag, kept in the device's private area.
constexpr netlink_attr_policy vt_policy[VT_DATA_TAG + 1] = {{}, {.type = NLA_U32, .len = 0}};
// The tag lives after the test device's own private area.
u32 &vt_tag(const net_device *dev) {
  return *(u32 *)((u8 *)netdev_priv(const_cast<net_device *>(dev)) + sizeof(test_netdev_priv));
}
int vt_newlink_calls, vt_changelink_calls, vt_dellink_calls;
int vt_newlink(net_namespace *, net_device *dev, netlink_attr *[], netlink_attr *data[]) {
  vt_newlink_calls++;
  vt_tag(dev) = data && data[VT_DATA_TAG] ? nla_get_u32(data[VT_DATA_TAG]) : 0x5eed;
  return register_netdevice(dev);
}
int vt_changelink(net_device *dev, netlink_attr *[], netlink_attr *data[]) {
  vt_changelink_calls++;
  if (data && data[VT_DATA_TAG]) vt_tag(dev) = nla_get_u32(data[VT_DATA_TAG]);
  return 0;
}
void vt_dellink(net_device *dev, list_head *head) {
  vt_dellink_calls++;
  unregister_netdevice_queue(dev, head);
}
int vt_fill_info(skbuff *skb, const net_device *dev) { return nla_put_u32(skb, VT_DATA_TAG, vt_tag(dev)); }
size_t vt_get_size(const net_device *) { return (size_t)nla_total_size(4); }

rtnl_link_ops vt_ops = {
    .list = {},
    .kind = "vtest",
    .priv_size = sizeof(test_netdev_priv) + sizeof(u32),
    .setup = vt_setup,
    .maxtype = VT_DATA_TAG,
    .policy = vt_policy,
    .validate = nullptr,
    .newlink = vt_newlink,
    .changelink = vt_changelink,
    .dellink = vt_dellink,
    .get_size = vt_get_size,
    .fill_info = vt_fill_info,
    .get_xstats_size = nullptr,
    .fill_xstats = nullptr,
    .get_num_tx_queues = nullptr,
    .get_num_rx_queues = nullptr,
    .slave_maxtype = 0,
    .slave_policy = nullptr,
    .slave_validate = nullptr,
    .slave_changelink = nullptr,
    .get_slave_size = nullptr,
    .fill_slave_info = nullptr,
    .get_link_net = nullptr,
};

// A type that makes devices but says nothing of deleting them.
rtnl_link_ops vt_plain_ops = {
    .list = {}, .kind = "vtest2", .priv_size = sizeof(test_netdev_priv), .setup = vt_setup, .maxtype = 0,
    .policy = nullptr, .validate = nullptr, .newlink = nullptr, .changelink = nullptr, .dellink = nullptr,
    .get_size = nullptr, .fill_info = nullptr, .get_xstats_size = nullptr, .fill_xstats = nullptr,
    .get_num_tx_queues = nullptr, .get_num_rx_queues = nullptr, .slave_maxtype = 0, .slave_policy = nullptr,
    .slave_validate = nullptr, .slave_changelink = nullptr, .get_slave_size = nullptr, .fill_slave_info = nullptr,
    .get_link_net = nullptr,
};

// A link request as a privileged kernel sender makes it.
struct link_req {
  skbuff *skb;
  nlmsghdr *nlh;
  link_req(int type, u16 flags, int ifindex, u32 ifflags = 0, u32 change = 0) {
    skb = alloc_skb(512, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, sizeof(ifinfomsg), NLM_F_REQUEST | flags);
    auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
    memset(ifm, 0, sizeof *ifm);
    ifm->ifi_index = ifindex;
    ifm->ifi_flags = ifflags;
    ifm->ifi_change = change;
    NETLINK_CB(skb).flags = NETLINK_SKB_DST;
  }
  ~link_req() { kfree_skb(skb); }
  link_req &name(const char *n) {
    (void)nla_put_string(skb, IFLA_IFNAME, n);
    return *this;
  }
  link_req &u32_attr(int type, u32 v) {
    (void)nla_put_u32(skb, type, v);
    return *this;
  }
  link_req &kind(const char *k, int tag = -1) {
    netlink_attr *li = nla_nest_start(skb, IFLA_LINKINFO);
    (void)nla_put_string(skb, IFLA_INFO_KIND, k);
    if (tag >= 0) {
      netlink_attr *data = nla_nest_start(skb, IFLA_INFO_DATA);
      (void)nla_put_u32(skb, VT_DATA_TAG, (u32)tag);
      nla_nest_end(skb, data);
    }
    nla_nest_end(skb, li);
    return *this;
  }
  int run() {
    nlmsg_end(skb, nlh);
    rtnl_guard g;
    return rtnl_get_doit(0, nlh->nlmsg_type)(skb, nlh);
  }
};

// The attribute of this type at the top level of a link message.
const netlink_attr *find_attr(const nlmsghdr *nlh, int type) {
  return nla_find((const netlink_attr *)((const u8 *)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(ifinfomsg))),
                  nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(ifinfomsg)), type);
}

net_device *by_name(const char *n) {
  rtnl_guard g;
  return __dev_get_by_name(&init_net, n);
}

}  // namespace

SELFTEST(rtnl_link, create_by_kind_describe_and_delete) {
  ASSERT_TRUE(rtnl_link_register(&vt_ops) == 0);
  EXPECT_EQ(rtnl_link_register(&vt_ops), -EEXIST);
  // A type that makes devices can always delete them.
  ASSERT_TRUE(rtnl_link_register(&vt_plain_ops) == 0);
  EXPECT_TRUE(vt_plain_ops.dellink == unregister_netdevice_queue);
  rtnl_link_unregister(&vt_plain_ops);

  // No name: the kind numbers them from 0. The header's flags apply.
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, IFF_UP, IFF_UP).kind("vtest").run(), 0);
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE, 0).kind("vtest", 7).u32_attr(IFLA_MTU, 1400).run(), 0);
  EXPECT_EQ(vt_newlink_calls, 2);
  net_device *d0 = by_name("vtest0"), *d1 = by_name("vtest1");
  ASSERT_TRUE(d0 && d1);
  EXPECT_TRUE(d0->flags & IFF_UP);
  EXPECT_FALSE(d1->flags & IFF_UP);
  EXPECT_EQ(d1->mtu, 1400u);
  EXPECT_EQ(vt_tag(d1), 7u);
  // The type's data on an existing device goes to its change operation.
  EXPECT_EQ(link_req(RTM_NEWLINK, 0, 0).name("vtest1").kind("vtest", 9).run(), 0);
  EXPECT_EQ(vt_changelink_calls, 1);
  EXPECT_EQ(vt_tag(d1), 9u);
  EXPECT_EQ(vt_tag(d0), 0x5eedu);
  // Creation refuses a map, a master or protocol information.
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE, 0).name("vx1").kind("vtest").u32_attr(IFLA_MASTER, 1).run(),
            -EOPNOTSUPP);
  EXPECT_EQ(d0->rtnl_link_state, RTNL_LINK_INITIALIZED);
  EXPECT_EQ(d0->name_assign_type, NET_NAME_ENUM);
  // Existing devices: exclusive and replace are refused, no create gives -ENODEV.
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0).name("vtest0").kind("vtest").run(), -EEXIST);
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_REPLACE, 0).name("vtest0").run(), -EOPNOTSUPP);
  EXPECT_EQ(link_req(RTM_NEWLINK, 0, 0).name("vtest9").run(), -ENODEV);
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE, 0).name("vx0").kind("nosuchkind").run(), -EOPNOTSUPP);

  // The message carries the kind and the type's data; it fits its bound.
  {
    rtnl_guard g;
    size_t bound = rtnl_link_msg_size(d0, 0);
    skbuff *skb = alloc_skb((unsigned)NLMSG_ALIGN((int)bound + NLMSG_HDRLEN), GFP_KERNEL);
    ASSERT_TRUE(skb);
    EXPECT_EQ(rtnl_link_fill(skb, d0, RTM_NEWLINK, 0, 0, 0, 0, 0), 0);
    const nlmsghdr *nlh = nlmsg_hdr(skb);
    EXPECT_TRUE(nlh->nlmsg_len <= bound + NLMSG_HDRLEN);
    const netlink_attr *li = find_attr(nlh, IFLA_LINKINFO);
    ASSERT_TRUE(li);
    const netlink_attr *k = nla_find((const netlink_attr *)nla_data(li), nla_len(li), IFLA_INFO_KIND);
    ASSERT_TRUE(k);
    EXPECT_STREQ((const char *)nla_data(k), "vtest");
    const netlink_attr *data = nla_find((const netlink_attr *)nla_data(li), nla_len(li), IFLA_INFO_DATA);
    ASSERT_TRUE(data);
    const netlink_attr *tag = nla_find((const netlink_attr *)nla_data(data), nla_len(data), VT_DATA_TAG);
    ASSERT_TRUE(tag);
    EXPECT_EQ(nla_get_u32(tag), 0x5eedu);
    // A stopped device reports operational state 2 whatever it stores.
    const netlink_attr *oper = find_attr(nlh, IFLA_OPERSTATE);
    ASSERT_TRUE(oper);
    EXPECT_EQ(nla_get_u8(oper), d0->operstate);
    kfree_skb(skb);
    skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_TRUE(skb);
    d1->operstate = IF_OPER_UP;
    EXPECT_EQ(rtnl_link_fill(skb, d1, RTM_NEWLINK, 0, 0, 0, 0, 0), 0);
    oper = find_attr(nlmsg_hdr(skb), IFLA_OPERSTATE);
    ASSERT_TRUE(oper);
    EXPECT_EQ(nla_get_u8(oper), IF_OPER_DOWN);
    // Too small a buffer: the whole message goes and -EMSGSIZE says why.
    kfree_skb(skb);
    skb = alloc_skb(200, GFP_KERNEL);
    ASSERT_TRUE(skb);
    EXPECT_EQ(rtnl_link_fill(skb, d1, RTM_NEWLINK, 0, 0, 0, 0, 0), -EMSGSIZE);
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
  }

  // Delete by name; by group: group 0 is refused, a group holding a device
  // without a link type deletes nothing.
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).name("vtest0").run(), 0);
  EXPECT_TRUE(by_name("vtest0") == nullptr);
  EXPECT_EQ(vt_dellink_calls, 1);
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).u32_attr(IFLA_GROUP, 0).run(), -EPERM);
  net_device *plain = test_netdev_register("vtplain%d", false);
  ASSERT_TRUE(plain);
  {
    rtnl_guard g;
    dev_set_group(plain, 9);
    dev_set_group(d1, 9);
  }
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).u32_attr(IFLA_GROUP, 9).run(), -EOPNOTSUPP);
  EXPECT_TRUE(by_name("vtest1") == d1);
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).name(plain->name).run(), -EOPNOTSUPP);
  // A new-link without create for index 0 and a group changes the group.
  EXPECT_EQ(link_req(RTM_NEWLINK, 0, 0).u32_attr(IFLA_GROUP, 9).u32_attr(IFLA_TXQLEN, 77).run(), 0);
  EXPECT_EQ(d1->tx_queue_len, 77u);
  EXPECT_EQ(plain->tx_queue_len, 77u);
  {
    rtnl_guard g;
    dev_set_group(plain, 0);
  }
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).u32_attr(IFLA_GROUP, 9).run(), 0);
  EXPECT_TRUE(by_name("vtest1") == nullptr);
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).u32_attr(IFLA_GROUP, 9).run(), -ENODEV);
  test_netdev_destroy(plain);

  // Unregistering the type takes its remaining devices with it.
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE, 0).name("vtkeep").kind("vtest").run(), 0);
  EXPECT_TRUE(by_name("vtkeep") != nullptr);
  rtnl_link_unregister(&vt_ops);
  EXPECT_TRUE(by_name("vtkeep") == nullptr);
  EXPECT_TRUE(rtnl_link_ops_get("vtest") == nullptr);
}

SELFTEST(rtnl_link, dump_resumes_and_flags_a_changed_list) {
  // Enough devices that the dump needs several passes, two of them in one
  // bucket of the index hash (256 apart).
  net_device *devs[4] = {};
  for (auto &d : devs) {
    d = test_netdev_register("dmp%d", false);
    ASSERT_TRUE(d);
  }
  ASSERT_TRUE(rtnl_link_register(&vt_ops) == 0);
  // Devices that earlier cases keep (a full run leaves fixtures behind)
  // may hold 200 already: the first free pair 256 apart from there on.
  int ia = 0;
  {
    rtnl_guard g;
    for (int i = 200; i < 256 && !ia; i++)
      if (!__dev_get_by_index(&init_net, i) && !__dev_get_by_index(&init_net, i + 256)) ia = i;
  }
  ASSERT_TRUE(ia != 0);
  const int ib = ia + 256;
  ASSERT_TRUE(link_req(RTM_NEWLINK, NLM_F_CREATE, ia).name("dmpa").kind("vtest").run() == 0);
  ASSERT_TRUE(link_req(RTM_NEWLINK, NLM_F_CREATE, ib).name("dmpb").kind("vtest").run() == 0);
  // Room for one message and a half: every pass sends exactly one.
  unsigned one;
  {
    rtnl_guard g;
    skbuff *probe = alloc_skb(2048, GFP_KERNEL);
    ASSERT_TRUE(probe);
    ASSERT_TRUE(rtnl_link_fill(probe, __dev_get_by_name(&init_net, "dmpa"), RTM_NEWLINK, 0, 0, 0, 0, 0) == 0);
    one = probe->len + probe->len / 2;
    kfree_skb(probe);
  }
  int total;
  {
    rtnl_guard g;
    total = 0;
    net_device *d;
    for_each_netdev(&init_net, d) total++;
  }
  skbuff *req = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(req);
  nlmsghdr *rh = nlmsg_put(req, 0, 7, RTM_GETLINK, sizeof(ifinfomsg), NLM_F_REQUEST | NLM_F_DUMP);
  memset(nlmsg_data(rh), 0, sizeof(ifinfomsg));
  netlink_dump_state cb = {};
  cb.skb = req;
  cb.nlh = rh;
  rtnl_dumpit_func dump = rtnl_get_dumpit(0, RTM_GETLINK);
  ASSERT_TRUE(dump);

  int seen[512] = {}, messages = 0, passes = 0;
  bool interrupted = false;
  for (;;) {
    skbuff *skb = alloc_skb(4096, GFP_KERNEL);
    ASSERT_TRUE(skb);
    skb_reserve(skb, (int)(skb_tailroom(skb) - one));
    int n;
    {
      rtnl_guard g;
      n = dump(skb, &cb);
      // A rename between passes changes the device list's generation.
      if (passes == 0) {
        ASSERT_TRUE(dev_rename(devs[3], "dmpx%d") == 0);
      }
    }
    passes++;
    for (const nlmsghdr *h = nlmsg_hdr(skb); n > 0 && nlmsg_ok(h, n); h = nlmsg_next(h, &n)) {
      EXPECT_TRUE(h->nlmsg_flags & NLM_F_MULTI);
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      int idx = ((const ifinfomsg *)nlmsg_data(h))->ifi_index;
      if (idx > 0 && idx < 512) seen[idx]++;
      messages++;
    }
    bool empty = skb->len == 0;
    kfree_skb(skb);
    if (empty || passes > 200) break;
  }
  EXPECT_EQ(passes, total + 1);
  EXPECT_EQ(messages, total);
  EXPECT_EQ(seen[ia], 1);
  EXPECT_EQ(seen[ib], 1);
  bool once = true;
  for (int i = 0; i < 512; i++)
    if (seen[i] > 1) once = false;
  EXPECT_TRUE(once);
  EXPECT_TRUE(interrupted);
  kfree_skb(req);
  rtnl_link_unregister(&vt_ops);
  for (auto d : devs) test_netdev_destroy(d);
}

// The cost of one link message in a dump of 32 test devices, the whole dump
// counted (every pass, into buffers of the size a reader's dump gets).
SELFTEST(rtnl_bench, route_dump) {
  net_device *devs[32] = {};
  for (auto &d : devs) {
    d = test_netdev_register("bench%d", false);
    ASSERT_TRUE(d);
  }
  int total = 0;
  {
    rtnl_guard g;
    net_device *d;
    for_each_netdev(&init_net, d) total++;
  }
  skbuff *req = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(req);
  nlmsghdr *rh = nlmsg_put(req, 0, 9, RTM_GETLINK, sizeof(ifinfomsg), NLM_F_REQUEST | NLM_F_DUMP);
  memset(nlmsg_data(rh), 0, sizeof(ifinfomsg));
  netlink_dump_state cb = {};
  cb.skb = req;
  cb.nlh = rh;
  rtnl_dumpit_func dump = rtnl_get_dumpit(0, RTM_GETLINK);
  skbuff *bufs[16] = {};
  for (auto &b : bufs) {
    b = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    ASSERT_TRUE(b);
  }
  int messages = 0;
  u32 ticks = 0;
  {
    rtnl_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (auto b : bufs)
      if (dump(b, &cb) <= 0) break;
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  for (auto b : bufs) {
    int n = (int)b->len;
    for (const nlmsghdr *h = nlmsg_hdr(b); n > 0 && nlmsg_ok(h, n); h = nlmsg_next(h, &n)) messages++;
    kfree_skb(b);
  }
  EXPECT_EQ(messages, total);
  // The counter runs at half the instruction rate.
  u32 per = messages ? ticks * 2 / (u32)messages : 0;
  printk("netlink_route_dump %u instructions\n", per);
  EXPECT_TRUE(per > 0);
  kfree_skb(req);
  for (auto d : devs) test_netdev_destroy(d);
}
