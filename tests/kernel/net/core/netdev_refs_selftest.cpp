// Device references against failing requests: a bridge with a VLAN on it,
// made and changed by link, address and route messages, every one of which
// fails in its own way. After each failure (and after the work and RCU
// callbacks it left) every holder kind's count on both devices is what it
// was before the request; then both devices are deleted and freed.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/if_vlan.h>
#include <veska/inetdevice.h>
#include <veska/ip6_route.h>
#include <veska/ip_fib.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/delay.h>
#include <veska/jiffies.h>
#include <veska/string.h>
#include <veska/workqueue.h>

namespace {

// The rtnetlink message numbers, four to each kind of object: links start at 16, addresses at 20
// and routes at 24. Within a group "new" comes first, "delete" second and "set" fourth.
constexpr int RTM_NEWLINK_ = 16, RTM_DELLINK_ = 17, RTM_SETLINK_ = 19, RTM_NEWADDR_ = 20, RTM_DELADDR_ = 21, RTM_NEWROUTE_ = 24,
              RTM_DELROUTE_ = 25;
constexpr int IFA_ADDRESS_ = 1, IFA_LOCAL_ = 2, IFA_CACHEINFO_ = 6, IFA_FLAGS_ = 8;
constexpr u16 F_CREATE = NLM_F_CREATE, F_EXCL = NLM_F_EXCL;

// One routing-netlink request as a privileged kernel sender makes it: a
// header of `hdrlen` bytes (its first bytes given), then attributes.
struct request {
  // A request owns its buffer and the destructor frees it, so it must be built in place and not
  // copied: two objects with the same skb would free it twice. The helpers below return a fresh
  // object directly, which C++17 constructs in the caller's storage. The adding methods return a
  // reference, so a request can be built and run in one expression and its buffer lives until
  // run() has returned.
  skbuff *skb;
  nlmsghdr *nlh;
  int family;
  request(int type, u16 flags, int family_, const void *hdr, int hdrlen) : family(family_) {
    // The 512 bytes have to hold the header and every attribute of a request. The results of the
    // nla_put calls are ignored, so a longer request needs a bigger buffer here.
    skb = alloc_skb(512, GFP_KERNEL);
    nlh = nlmsg_put(skb, 0, 1, type, hdrlen, NLM_F_REQUEST | flags);
    memcpy(nlmsg_data(nlh), hdr, (size_t)hdrlen);
    NETLINK_CB(skb).flags = NETLINK_SKB_DST;
  }
  ~request() { kfree_skb(skb); }
  request &attr(int type, const void *p, int len) {
    (void)nla_put(skb, type, len, p);
    return *this;
  }
  // Passing the address of the parameter is enough because nla_put copies the value into the
  // message before returning.
  request &u32_attr(int type, u32 v) { return attr(type, &v, 4); }
  request &str(int type, const char *s) {
    (void)nla_put_string(skb, type, s);
    return *this;
  }
  // A link kind with, for a VLAN, its id.
  request &kind(const char *k, int vid = -1) {
    netlink_attr *li = nla_nest_start(skb, IFLA_LINKINFO);
    (void)nla_put_string(skb, IFLA_INFO_KIND, k);
    // The default of -1 leaves the data nest out altogether, as for a bridge, while 0 would still
    // be sent as an id. The inner nest must be closed before the outer one, because closing writes
    // the nest's length from the current end of the message.
    if (vid >= 0) {
      netlink_attr *data = nla_nest_start(skb, IFLA_INFO_DATA);
      (void)nla_put_u16(skb, IFLA_VLAN_ID, (u16)vid);
      nla_nest_end(skb, data);
    }
    nla_nest_end(skb, li);
    return *this;
  }
  int run() {
    // The message length is written only now, when all attributes are in. The handler would not
    // see attributes added after this point.
    nlmsg_end(skb, nlh);
    // The handler runs with the RTNL lock held, taken here and dropped on return, so a caller must
    // not hold it already.
    rtnl_guard g;
    // The handler is looked up and called directly, without a socket, so its result is the plain
    // error of the request and no acknowledgement has to be parsed.
    return rtnl_get_doit(family, nlh->nlmsg_type)(skb, nlh);
  }
};

request link(int type, u16 flags, int index = 0) {
  ifinfomsg ifm = {};
  // An index of 0 asks for no particular device: the kernel picks one for a new link, and an
  // existing link is found by its name.
  ifm.ifi_index = index;
  return request(type, flags, 0, &ifm, sizeof ifm);
}
request addr(int type, u16 flags, int family, int plen, int index) {
  // The two zeros are the flags and the scope. A case that needs another scope builds its own
  // header.
  ifaddrmsg ifa = {(u8)family, (u8)plen, 0, 0, (u32)index};
  return request(type, flags, family, &ifa, sizeof ifa);
}
request route(int type, u16 flags, int family, int dst_len, u8 rtype = RTN_UNICAST) {
  rtmsg rtm = {};
  rtm.rtm_family = (u8)family;
  // The prefix length lives in the header and the address in RTA_DST, so a caller has to give
  // lengths that fit the family: up to 32 bits for IPv4 and 128 for IPv6.
  rtm.rtm_dst_len = (u8)dst_len;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_protocol = 4;
  rtm.rtm_scope = RT_SCOPE_UNIVERSE;
  rtm.rtm_type = rtype;
  return request(type, flags, family, &rtm, sizeof rtm);
}

net_device *by_name(const char *n) {
  rtnl_guard g;
  // The lookup takes no reference, so the pointer outlives the lock only because this test alone
  // decides when its devices are deleted. The result is null when no device has the name.
  return __dev_get_by_name(&init_net, n);
}

// What a request may leave behind for later: RCU callbacks, delayed file
// releases, queued work and link events.
void settle() {
  // The order matters: RCU callbacks may leave files and work behind, so they run first. The
  // flushed work and link events may queue new callbacks, which the second barrier waits for. All
  // of this can sleep and takes the RTNL lock, so it must not be called with that lock held.
  rcu_barrier();
  fput_flush_delayed();
  flush_scheduled_work();
  {
    rtnl_guard g;
    linkwatch_run_all();
  }
  rcu_barrier();
}

struct ref_snapshot {
  int total;
  int kinds[NETDEV_HOLDERS];
};
ref_snapshot snapshot(const net_device *dev) {
  // The counts are read one after another and not as one atomic picture, so the result means
  // something only once the devices are quiet.
  ref_snapshot s = {netdev_refcnt_read(dev), {}};
  for (unsigned k = 0; k < NETDEV_HOLDERS; k++) s.kinds[k] = netdev_holder_refs(dev, (netdev_holder)k);
  return s;
}
// Comparing raw bytes works because the structure holds nothing but ints and so has no padding. A
// field of another size could break that.
bool same(const ref_snapshot &a, const ref_snapshot &b) { return !memcmp(&a, &b, sizeof a); }

bool set_up(int index, bool up) {
  ifinfomsg ifm = {};
  ifm.ifi_index = index;
  ifm.ifi_flags = up ? IFF_UP : 0;
  // Only the bits named in ifi_change are altered, so the zeros in ifi_flags do not clear the
  // device's other flags.
  ifm.ifi_change = IFF_UP;
  request r(RTM_SETLINK_, 0, 0, &ifm, sizeof ifm);
  return r.run() == 0;
}
// Down and settled, a device keeps what its own state and addresses hold.
// Freed routes wait for the destination collector, so this waits (by the
// board's clock, at most 10 s) until both devices hold what the same pair
// held without the failing request.
bool wait_for(net_device *a, const ref_snapshot &sa, net_device *b, const ref_snapshot &sb) {
  // The counts are compared before the time is checked, so a match on the last round still
  // succeeds even if settling ran past the deadline. time_after keeps the comparison right when
  // jiffies wraps.
  unsigned long deadline = jiffies + 10 * HZ;
  for (;;) {
    settle();
    if (same(snapshot(a), sa) && same(snapshot(b), sb)) return true;
    if (time_after(jiffies, deadline)) return false;
    msleep(20);
  }
}
void show_difference(const char *what, const net_device *dev, const ref_snapshot &want) {
  ref_snapshot now = snapshot(dev);
  // Equal counts print nothing, so this can be called after every case. Otherwise the total comes
  // first, then only the holder kinds that differ.
  if (same(now, want)) return;
  pr_info("# %s: %s has %d references, %d without it\n", what, dev->name, now.total, want.total);
  for (unsigned k = 0; k < NETDEV_HOLDERS; k++)
    if (now.kinds[k] != want.kinds[k]) pr_info("#   holder kind %u: %d, %d without it\n", k, now.kinds[k], want.kinds[k]);
}

// Whether the main IPv6 table has a node for this host address that holds
// no route: the path down follows the address's bits.
bool empty_host_node(const u8 *a) {
  fib6_table *t = fib6_get_table(&init_net, RT_TABLE_MAIN);
  if (!t) return false;
  bh_guard g;
  for (fib6_node *fn = &t->tb6_root; fn;) {
    // Bit 128 is past the end of an address, so a node there stands for a whole host address.
    // Checking it first also keeps bit at 127 or below, and the byte index at 15 or below.
    if (fn->fn_bit == 128) return !(fn->fn_flags & RTN_RTINFO);
    unsigned bit = fn->fn_bit;
    // Bits count from the top of the first byte. For v6_far, bit 16 is the top bit of a[2] = 0x99,
    // which is 1 and leads right; bit 17 is 0 and leads left.
    fn = (a[bit >> 3] >> (7 - (bit & 7))) & 1 ? fn->right : fn->left;
  }
  return false;
}

// The bridge and the VLAN get different /24 networks, and the "far" addresses lie in neither, so
// no connected route leads to them.
const u8 v4_bridge[4] = {10, 77, 0, 1}, v4_far[4] = {10, 99, 0, 9}, v4_vlan[4] = {10, 78, 0, 1};
const u8 v6_bridge[16] = {0xfd, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 v6_far[16] = {0xfd, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// The bridge and the VLAN on it, both up, with an address of each family
// on the bridge; their indexes, or 0.
struct made_pair {
  // The pointers are not counted references. Requests name the devices by index; the pointers
  // serve to read the counts and to check that the names still lead to the same devices.
  net_device *br, *vl;
  int bri, vli;
};
bool make_pair(made_pair *m) {
  // A handler returns 0 on success, so any other value ends the setup. F_EXCL makes a device left
  // over from an earlier round show up here as a failure.
  if (link(RTM_NEWLINK_, F_CREATE | F_EXCL).str(IFLA_IFNAME, "rfbr0").kind("bridge").run()) return false;
  m->br = by_name("rfbr0");
  m->bri = m->br->ifindex;
  if (link(RTM_NEWLINK_, F_CREATE | F_EXCL).str(IFLA_IFNAME, "rfvl0").u32_attr(IFLA_LINK, (u32)m->bri)
          .kind("vlan", 7).run())
    return false;
  m->vl = by_name("rfvl0");
  m->vli = m->vl->ifindex;
  // The bridge comes up first because a VLAN device cannot be opened while the device below it is
  // down. The && chain keeps this order and stops at the first failure; the tests take the pair
  // down in the reverse order.
  return set_up(m->bri, true) && set_up(m->vli, true) &&
         !addr(RTM_NEWADDR_, F_CREATE | F_EXCL, AF_INET, 24, m->bri).attr(IFA_LOCAL_, v4_bridge, 4).run() &&
         !addr(RTM_NEWADDR_, F_CREATE | F_EXCL, AF_INET6, 64, m->bri).attr(IFA_ADDRESS_, v6_bridge, 16).run();
}

}  // namespace

SELFTEST(netdev_refs, failing_requests_leave_no_reference) {
  struct failing {
    const char *what;
    // The lambdas in the table capture nothing and so convert to plain function pointers. Each
    // gets the indexes of the current pair and returns the error of the request that should fail,
    // even if it sends others around it.
    int (*send)(int bri, int vli);
  };
  // The spare names rfbr1 and rfvl1 belong to no device, so a request using them has to fail for
  // its stated reason and not because of its name.
  static const failing cases[] = {
      {"a bridge with a taken name", [](int, int) { return link(RTM_NEWLINK_, F_CREATE | F_EXCL).str(IFLA_IFNAME, "rfbr0").kind("bridge").run(); }},
      {"a bridge with a taken index", [](int bri, int) { return link(RTM_NEWLINK_, F_CREATE, bri).str(IFLA_IFNAME, "rfbr1").kind("bridge").run(); }},
      {"a bridge with a negative index", [](int, int) { return link(RTM_NEWLINK_, F_CREATE, -3).str(IFLA_IFNAME, "rfbr1").kind("bridge").run(); }},
      {"a VLAN with a taken id", [](int bri, int) { return link(RTM_NEWLINK_, F_CREATE | F_EXCL).str(IFLA_IFNAME, "rfvl1").u32_attr(IFLA_LINK, (u32)bri).kind("vlan", 7).run(); }},
      {"a VLAN with a taken name", [](int bri, int) { return link(RTM_NEWLINK_, F_CREATE | F_EXCL).str(IFLA_IFNAME, "rfbr0").u32_attr(IFLA_LINK, (u32)bri).kind("vlan", 8).run(); }},
      {"a VLAN id out of range", [](int bri, int) { return link(RTM_NEWLINK_, F_CREATE | F_EXCL).str(IFLA_IFNAME, "rfvl1").u32_attr(IFLA_LINK, (u32)bri).kind("vlan", 4095).run(); }},
      {"a VLAN with a taken index", [](int bri, int vli) { return link(RTM_NEWLINK_, F_CREATE, vli).str(IFLA_IFNAME, "rfvl1").u32_attr(IFLA_LINK, (u32)bri).kind("vlan", 9).run(); }},
      {"the bridge enslaved to itself", [](int bri, int) { return link(RTM_SETLINK_, 0, bri).u32_attr(IFLA_MASTER, (u32)bri).run(); }},
      {"the VLAN enslaved to the bridge below it", [](int bri, int vli) { return link(RTM_SETLINK_, 0, vli).u32_attr(IFLA_MASTER, (u32)bri).run(); }},
      {"a rename to a taken name", [](int, int vli) { return link(RTM_SETLINK_, 0, vli).str(IFLA_IFNAME, "rfbr0").run(); }},
      {"an MTU too small", [](int bri, int) { return link(RTM_SETLINK_, 0, bri).u32_attr(IFLA_MTU, 10).run(); }},
      {"a short address", [](int bri, int) { return link(RTM_SETLINK_, 0, bri).attr(IFLA_ADDRESS, "\x02\x01", 2).run(); }},
      {"an IPv4 address twice", [](int bri, int) { return addr(RTM_NEWADDR_, F_CREATE | F_EXCL, AF_INET, 24, bri).attr(IFA_LOCAL_, v4_bridge, 4).run(); }},
      {"an IPv4 prefix of 33", [](int bri, int) { return addr(RTM_NEWADDR_, F_CREATE, AF_INET, 33, bri).attr(IFA_LOCAL_, v4_vlan, 4).run(); }},
      {"an IPv4 address with a zero lifetime", [](int, int vli) { u32 ci[4] = {0, 0, 0, 0}; return addr(RTM_NEWADDR_, F_CREATE, AF_INET, 24, vli).attr(IFA_LOCAL_, v4_vlan, 4).attr(IFA_CACHEINFO_, ci, 16).run(); }},
      {"an auto-joined IPv4 address whose scope clashes", [](int bri, int) {
         const u8 g1[4] = {239, 1, 1, 1}, g2[4] = {239, 1, 1, 2}, l1[4] = {10, 77, 1, 1}, l2[4] = {10, 77, 1, 2};
         u32 join = IFA_F_MCAUTOJOIN;
         addr(RTM_NEWADDR_, F_CREATE | F_EXCL, AF_INET, 24, bri).attr(IFA_LOCAL_, l1, 4).attr(IFA_ADDRESS_, g1, 4).attr(IFA_FLAGS_, &join, 4).run();
         ifaddrmsg site = {AF_INET, 24, 0, RT_SCOPE_SITE, (u32)bri};
         request r(RTM_NEWADDR_, F_CREATE | F_EXCL, AF_INET, &site, sizeof site);
         int err = r.attr(IFA_LOCAL_, l2, 4).attr(IFA_ADDRESS_, g2, 4).attr(IFA_FLAGS_, &join, 4).run();
         // The first address was added successfully and has to go again, or its own references
         // would count as leftovers of the failed one.
         addr(RTM_DELADDR_, 0, AF_INET, 24, bri).attr(IFA_LOCAL_, l1, 4).run();
         return err; }},
      {"an IPv4 address that is not there", [](int bri, int) { return addr(RTM_DELADDR_, 0, AF_INET, 24, bri).attr(IFA_LOCAL_, v4_far, 4).run(); }},
      {"an IPv6 address twice", [](int bri, int) { return addr(RTM_NEWADDR_, F_CREATE | F_EXCL, AF_INET6, 64, bri).attr(IFA_ADDRESS_, v6_bridge, 16).run(); }},
      {"an IPv6 prefix of 129", [](int, int vli) { return addr(RTM_NEWADDR_, F_CREATE, AF_INET6, 129, vli).attr(IFA_ADDRESS_, v6_far, 16).run(); }},
      {"an IPv6 address with a zero lifetime", [](int, int vli) { u32 ci[4] = {0, 0, 0, 0}; return addr(RTM_NEWADDR_, F_CREATE, AF_INET6, 64, vli).attr(IFA_ADDRESS_, v6_far, 16).attr(IFA_CACHEINFO_, ci, 16).run(); }},
      {"an IPv6 address that is not there", [](int bri, int) { return addr(RTM_DELADDR_, 0, AF_INET6, 64, bri).attr(IFA_ADDRESS_, v6_far, 16).run(); }},
      {"an IPv4 route through an unreachable gateway", [](int bri, int) { return route(RTM_NEWROUTE_, F_CREATE, AF_INET, 24).attr(RTA_DST, v4_far, 4).attr(RTA_GATEWAY, v4_far, 4).u32_attr(RTA_OIF, (u32)bri).run(); }},
      {"an IPv4 route on a device that is down", [](int, int vli) { return route(RTM_NEWROUTE_, F_CREATE, AF_INET, 24).attr(RTA_DST, v4_far, 4).u32_attr(RTA_OIF, (u32)vli).run(); }},
      {"an IPv4 route through a gateway behind another device", [](int, int vli) { return route(RTM_NEWROUTE_, F_CREATE, AF_INET, 24).attr(RTA_DST, v4_far, 4).attr(RTA_GATEWAY, v4_bridge, 4).u32_attr(RTA_OIF, (u32)vli).run(); }},
      {"an IPv4 route that is not there", [](int bri, int) { return route(RTM_DELROUTE_, 0, AF_INET, 24).attr(RTA_DST, v4_far, 4).u32_attr(RTA_OIF, (u32)bri).run(); }},
      {"an IPv6 route through an unreachable gateway", [](int bri, int) { return route(RTM_NEWROUTE_, F_CREATE, AF_INET6, 64).attr(RTA_DST, v6_far, 16).attr(RTA_GATEWAY, v6_far, 16).u32_attr(RTA_OIF, (u32)bri).run(); }},
      {"an IPv6 route with a source it does not have", [](int bri, int) { return route(RTM_NEWROUTE_, F_CREATE, AF_INET6, 64).attr(RTA_DST, v6_far, 16).attr(RTA_PREFSRC, v6_far, 16).u32_attr(RTA_OIF, (u32)bri).run(); }},
      {"an IPv6 host route marked as a copy, with metrics", [](int bri, int) {
         // A copy's metrics cannot be written, so the insert fails after
         // its tree node was made: the node must go again, not stay empty.
         request r = route(RTM_NEWROUTE_, F_CREATE, AF_INET6, 128);
         ((rtmsg *)nlmsg_data(r.nlh))->rtm_flags = RTM_F_CLONED;
         netlink_attr *mx = nla_nest_start(r.skb, RTA_METRICS);
         (void)nla_put_u32(r.skb, RTAX_MTU, 1400);
         // The nest has to be closed before the next attributes are added, or they would become
         // part of the metrics.
         nla_nest_end(r.skb, mx);
         int err = r.attr(RTA_DST, v6_far, 16).u32_attr(RTA_OIF, (u32)bri).run();
         // A result of 1 is not negative, so an empty node left in the tree fails the case even
         // though the request itself was refused.
         return empty_host_node(v6_far) ? 1 : err; }},
      {"an IPv6 route that is not there", [](int bri, int) { return route(RTM_DELROUTE_, 0, AF_INET6, 64).attr(RTA_DST, v6_far, 16).u32_attr(RTA_OIF, (u32)bri).run(); }},
      {"an IPv6 route on the bridge twice", [](int bri, int) {
         route(RTM_NEWROUTE_, F_CREATE, AF_INET6, 64).attr(RTA_DST, v6_far, 16).u32_attr(RTA_OIF, (u32)bri).run();
         // The first request makes the route, so with F_EXCL the same request must now be refused.
         // The delete afterwards takes the first route away, and what is returned is the error of
         // the second request.
         int err = route(RTM_NEWROUTE_, F_CREATE | F_EXCL, AF_INET6, 64).attr(RTA_DST, v6_far, 16).u32_attr(RTA_OIF, (u32)bri).run();
         route(RTM_DELROUTE_, 0, AF_INET6, 64).attr(RTA_DST, v6_far, 16).u32_attr(RTA_OIF, (u32)bri).run();
         return err; }},
      {"an IPv4 route on the bridge twice", [](int bri, int) {
         route(RTM_NEWROUTE_, F_CREATE, AF_INET, 24).attr(RTA_DST, v4_far, 4).u32_attr(RTA_OIF, (u32)bri).run();
         int err = route(RTM_NEWROUTE_, F_CREATE | F_EXCL, AF_INET, 24).attr(RTA_DST, v4_far, 4).u32_attr(RTA_OIF, (u32)bri).run();
         route(RTM_DELROUTE_, 0, AF_INET, 24).attr(RTA_DST, v4_far, 4).u32_attr(RTA_OIF, (u32)bri).run();
         return err; }},
  };
  // The same pair without a failing request, down and settled.
  made_pair m;
  ASSERT_TRUE(make_pair(&m));
  ASSERT_TRUE(set_up(m.vli, false) && set_up(m.bri, false));
  // settle() flushes only what is already queued. The pause lets work waiting on a short timer run
  // first, so that the baseline does not include its references.
  msleep(200);
  settle();
  // All cases are measured against these two snapshots. That works because make_pair builds the
  // pair the same way each time, and it is taken down the same way before counting.
  ref_snapshot br_want = snapshot(m.br), vl_want = snapshot(m.vl);
  EXPECT_EQ(br_want.kinds[NETDEV_HOLD_VLAN], 1);
  EXPECT_EQ(link(RTM_DELLINK_, 0, m.vli).run(), 0);
  EXPECT_EQ(link(RTM_DELLINK_, 0, m.bri).run(), 0);
  for (const failing &c : cases) {
    // Every case gets a new pair, so one case cannot disturb the counts of the next. The pointers
    // and indexes in m are replaced each time.
    ASSERT_TRUE(make_pair(&m));
    int err = c.send(m.bri, m.vli);
    // The failing check below does not say which case it was in, so the name and the result are
    // logged first.
    if (err >= 0) pr_info("# %s: %d\n", c.what, err);
    EXPECT_TRUE(err < 0);
    // A refused request must not have renamed, replaced or removed either device. The pointers in
    // m are used from here on, so the test stops if they no longer match.
    ASSERT_TRUE(by_name("rfbr0") == m.br && by_name("rfvl0") == m.vl);
    EXPECT_TRUE(set_up(m.vli, false) && set_up(m.bri, false));
    bool clean = wait_for(m.br, br_want, m.vl, vl_want);
    // The differences are printed before the assertion, which would otherwise end the test without
    // naming the holder kind.
    show_difference(c.what, m.br, br_want);
    show_difference(c.what, m.vl, vl_want);
    // A reference nobody drops would hold the delete for ever.
    ASSERT_TRUE(clean);
    EXPECT_EQ(link(RTM_DELLINK_, 0, m.vli).run(), 0);
    // Deleting the VLAN must drop its hold on the bridge at once. The bridge still exists here, so
    // its counters can be read.
    EXPECT_EQ(netdev_holder_refs(m.br, NETDEV_HOLD_VLAN), 0);
    EXPECT_EQ(link(RTM_DELLINK_, 0, m.bri).run(), 0);
    settle();
    // Both names have to be free again, since the next round creates them with F_EXCL.
    EXPECT_TRUE(by_name("rfvl0") == nullptr && by_name("rfbr0") == nullptr);
  }
}
