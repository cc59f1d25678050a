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

#include "netdev_test_dev.h"

namespace {

constexpr int VT_DATA_TAG = 1;

void vt_setup(net_device *dev) {
  test_netdev_setup(dev);
  ether_setup(dev);
  dev->tx_queue_len = 0;
}

int vt_fill_info(skbuff *skb, const net_device *dev) { return nla_put_u32(skb, VT_DATA_TAG, 0x5eed); }
size_t vt_get_size(const net_device *) { return (size_t)nla_total_size(4); }

rtnl_link_ops vt_ops = {
    .list = {},
    .kind = "vtst",
    .priv_size = sizeof(test_netdev_priv),
    .setup = vt_setup,
    .maxtype = 0,
    .policy = nullptr,
    .validate = nullptr,
    .newlink = nullptr,
    .changelink = nullptr,
    .dellink = nullptr,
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
  link_req &kind(const char *k) {
    netlink_attr *li = nla_nest_start(skb, IFLA_LINKINFO);
    (void)nla_put_string(skb, IFLA_INFO_KIND, k);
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
  EXPECT_TRUE(vt_ops.dellink == unregister_netdevice_queue);

  // No name: the kind numbers them from 0. The header's flags apply.
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, IFF_UP, IFF_UP).kind("vtst").run(), 0);
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE, 0).kind("vtst").u32_attr(IFLA_MTU, 1400).run(), 0);
  net_device *d0 = by_name("vtst0"), *d1 = by_name("vtst1");
  ASSERT_TRUE(d0 && d1);
  EXPECT_TRUE(d0->flags & IFF_UP);
  EXPECT_FALSE(d1->flags & IFF_UP);
  EXPECT_EQ(d1->mtu, 1400u);
  EXPECT_EQ(d0->rtnl_link_state, RTNL_LINK_INITIALIZED);
  EXPECT_EQ(d0->name_assign_type, NET_NAME_ENUM);
  // Existing devices: exclusive and replace are refused, no create gives -ENODEV.
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0).name("vtst0").kind("vtst").run(), -EEXIST);
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_REPLACE, 0).name("vtst0").run(), -EOPNOTSUPP);
  EXPECT_EQ(link_req(RTM_NEWLINK, 0, 0).name("vtst9").run(), -ENODEV);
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
    EXPECT_STREQ((const char *)nla_data(k), "vtst");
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
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).name("vtst0").run(), 0);
  EXPECT_TRUE(by_name("vtst0") == nullptr);
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).u32_attr(IFLA_GROUP, 0).run(), -EPERM);
  net_device *plain = test_netdev_register("vtplain%d", false);
  ASSERT_TRUE(plain);
  {
    rtnl_guard g;
    dev_set_group(plain, 9);
    dev_set_group(d1, 9);
  }
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).u32_attr(IFLA_GROUP, 9).run(), -EOPNOTSUPP);
  EXPECT_TRUE(by_name("vtst1") == d1);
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
  EXPECT_TRUE(by_name("vtst1") == nullptr);
  EXPECT_EQ(link_req(RTM_DELLINK, 0, 0).u32_attr(IFLA_GROUP, 9).run(), -ENODEV);
  test_netdev_destroy(plain);

  // Unregistering the type takes its remaining devices with it.
  EXPECT_EQ(link_req(RTM_NEWLINK, NLM_F_CREATE, 0).name("vtkeep").kind("vtst").run(), 0);
  EXPECT_TRUE(by_name("vtkeep") != nullptr);
  rtnl_link_unregister(&vt_ops);
  EXPECT_TRUE(by_name("vtkeep") == nullptr);
  EXPECT_TRUE(rtnl_link_ops_get("vtst") == nullptr);
}

SELFTEST(rtnl_link, dump_resumes_and_flags_a_changed_list) {
  // Enough devices that a small buffer needs several passes.
  net_device *devs[6] = {};
  for (auto &d : devs) {
    d = test_netdev_register("dmp%d", false);
    ASSERT_TRUE(d);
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

  int seen[64] = {}, messages = 0, passes = 0;
  bool interrupted = false;
  for (;;) {
    skbuff *skb = alloc_skb(2000, GFP_KERNEL);  // two messages at most
    ASSERT_TRUE(skb);
    int n;
    {
      rtnl_guard g;
      n = dump(skb, &cb);
      // A rename between passes changes the device list's generation.
      if (passes == 0) {
        ASSERT_TRUE(dev_rename(devs[5], "dmpx%d") == 0);
      }
    }
    passes++;
    for (const nlmsghdr *h = nlmsg_hdr(skb); n > 0 && nlmsg_ok(h, n); h = nlmsg_next(h, &n)) {
      EXPECT_TRUE(h->nlmsg_flags & NLM_F_MULTI);
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      int idx = ((const ifinfomsg *)nlmsg_data(h))->ifi_index;
      if (idx > 0 && idx < 64) seen[idx]++;
      messages++;
    }
    bool empty = skb->len == 0;
    kfree_skb(skb);
    if (empty || passes > 64) break;
  }
  EXPECT_TRUE(passes > 2);
  EXPECT_EQ(messages, total);
  bool once = true;
  for (int i = 0; i < 64; i++)
    if (seen[i] > 1) once = false;
  EXPECT_TRUE(once);
  EXPECT_TRUE(interrupted);
  kfree_skb(req);
  for (auto d : devs) test_netdev_destroy(d);
}
