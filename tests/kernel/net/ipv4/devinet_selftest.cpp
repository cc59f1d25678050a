// Interface addresses on test devices: the list's primaries and secondaries,
// deletion with and without promotion as the address notifier sees it,
// lifetimes with time moved, the address queries, the kernel routes an
// address brings (read back through the tables), the loopback address,
// the per-device settings and the reserved device names.
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/sysctl.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

// An address compared with its dotted form.
#define EXPECT_ADDR(got, want) EXPECT_EQ((got).raw, in_aton(want).raw)

namespace {

bool ipv4_started() { return init_net.ipv4.devconf_all != nullptr; }

inet_ifaddr *make_ifa(net_device *dev, const char *addr, int plen, u8 scope = 0, const char *brd = nullptr) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  inet_ifaddr *ifa = inet_ifaddr_alloc();
  if (!ifa) return nullptr;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_local = ifa->ifa_address = in_aton(addr);
  ifa->ifa_prefixlen = (u8)plen;
  ifa->ifa_mask = inet_make_mask(plen);
  ifa->ifa_scope = scope;
  if (brd) ifa->ifa_broadcast = in_aton(brd);
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  return ifa;
}

int add_addr(net_device *dev, const char *addr, int plen, u8 scope = 0, const char *brd = nullptr) {
  rtnl_guard g;
  inet_ifaddr *ifa = make_ifa(dev, addr, plen, scope, brd);
  return ifa ? inet_ifaddr_insert(ifa) : -ENOMEM;
}

inet_ifaddr *find_addr(net_device *dev, const char *addr) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  for (inet_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
    if (ifa->ifa_local == in_aton(addr)) return ifa;
  return nullptr;
}

bool del_addr(net_device *dev, const char *addr) {
  rtnl_guard g;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  for (inet_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
    if ((*ifap)->ifa_local == in_aton(addr)) {
      inet_ifaddr_delete(in_dev, ifap, 1);
      return true;
    }
  }
  return false;
}

int count_addrs(net_device *dev) {
  int n = 0;
  for_ifa(__in_dev_get_rtnl(dev)) n++;
  return n;
}

// The address notifier's events: 1 or 2 and the address, in order.
struct addr_log {
  notifier_block nb;
  int count;
  unsigned long event[16];
  be32 local[16];
};
addr_log *current_log;
int addr_log_event(notifier_block *, unsigned long event, void *ptr) {
  addr_log *log = current_log;
  if (log && log->count < 16) {
    log->event[log->count] = event;
    log->local[log->count++] = ((inet_ifaddr *)ptr)->ifa_local;
  }
  return NOTIFY_DONE;
}
struct addr_log_scope {
  addr_log log{};
  addr_log_scope() {
    log.nb.notifier_call = addr_log_event;
    current_log = &log;
    (void)register_inetaddr_notifier(&log.nb);
  }
  ~addr_log_scope() {
    (void)unregister_inetaddr_notifier(&log.nb);
    current_log = nullptr;
  }
};

// The answer of one table for a destination: the route type, or a
// negated error; the prefix length and preferred source go out.
int table_lookup(u32 table, const char *dst, int *plen = nullptr, be32 *prefsrc = nullptr) {
  rcu_read_guard g;
  fib_table *tb = fib_table_by_id(&init_net, table);
  if (!tb) return -ESRCH;
  flow4 fl4{};
  fl4.daddr = in_aton(dst);
  fib_result res{};
  int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF_FLAG);
  if (err) return err;
  if (plen) *plen = res.prefixlen;
  if (prefsrc) *prefsrc = res.fi ? res.fi->fib_prefsrc : be32{0};
  return res.type;
}

struct dev_scope {
  net_device *dev;
  explicit dev_scope(bool up = true) : dev(test_netdev_register("dvt%d", up)) {}
  ~dev_scope() {
    if (dev) test_netdev_destroy(dev);
  }
};

}  // namespace

SELFTEST(devinet, primaries_secondaries_and_refusals) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev && __in_dev_get_rtnl(d.dev));
  EXPECT_EQ(add_addr(d.dev, "10.0.0.1", 24), 0);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.2", 24), 0);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.1", 16), 0);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.1", 24), -EEXIST);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.3", 24, RT_SCOPE_LINK), -EINVAL);
  // A host-scope primary goes in front of the universe ones.
  EXPECT_EQ(add_addr(d.dev, "172.16.0.1", 16, RT_SCOPE_HOST), 0);
  rtnl_guard g;
  inet_ifaddr *ifa = __in_dev_get_rtnl(d.dev)->ifa_list;
  const char *want[] = {"172.16.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"};
  const u8 want_plen[] = {16, 24, 16, 24};
  const bool want_sec[] = {false, false, false, true};
  for (int i = 0; i < 4; i++, ifa = ifa->ifa_next) {
    ASSERT_TRUE(ifa);
    EXPECT_ADDR(ifa->ifa_local, want[i]);
    EXPECT_EQ(ifa->ifa_prefixlen, want_plen[i]);
    EXPECT_EQ((ifa->ifa_flags & IFA_F_SECONDARY) != 0, want_sec[i]);
  }
  EXPECT_TRUE(ifa == nullptr);
}

SELFTEST(devinet, delete_primary_without_and_with_promotion) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.1", 24), 0);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.2", 24), 0);
  {
    addr_log_scope s;
    EXPECT_TRUE(del_addr(d.dev, "10.0.0.1"));
    EXPECT_EQ(s.log.count, 2);
    EXPECT_EQ(s.log.event[0], INETADDR_DOWN);
    EXPECT_ADDR(s.log.local[0], "10.0.0.2");
    EXPECT_EQ(s.log.event[1], INETADDR_DOWN);
    EXPECT_ADDR(s.log.local[1], "10.0.0.1");
  }
  EXPECT_EQ(count_addrs(d.dev), 0);

  ipv4_devconf_set(__in_dev_get_rtnl(d.dev), IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.1", 24, 0, "10.0.0.255"), 0);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.2", 24, 0, "10.0.0.255"), 0);
  EXPECT_EQ(add_addr(d.dev, "10.0.0.3", 24, 0, "10.0.0.255"), 0);
  {
    addr_log_scope s;
    EXPECT_TRUE(del_addr(d.dev, "10.0.0.1"));
    EXPECT_EQ(s.log.count, 2);
    EXPECT_EQ(s.log.event[0], INETADDR_DOWN);
    EXPECT_ADDR(s.log.local[0], "10.0.0.1");
    EXPECT_EQ(s.log.event[1], INETADDR_UP);
    EXPECT_ADDR(s.log.local[1], "10.0.0.2");
  }
  rtnl_guard g;
  inet_ifaddr *p = find_addr(d.dev, "10.0.0.2");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ifa_flags & IFA_F_SECONDARY);
  EXPECT_TRUE(__in_dev_get_rtnl(d.dev)->ifa_list == p);
  EXPECT_TRUE(find_addr(d.dev, "10.0.0.3") && (find_addr(d.dev, "10.0.0.3")->ifa_flags & IFA_F_SECONDARY));
  // The subnet came back with the new primary as its source, and the
  // secondary's host route too.
  be32 src{0};
  int plen = 0;
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.0.0.77", &plen, &src), RTN_UNICAST);
  EXPECT_EQ(plen, 24);
  EXPECT_ADDR(src, "10.0.0.2");
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.0.0.3", nullptr, &src), RTN_LOCAL);
  EXPECT_ADDR(src, "10.0.0.2");
  // The local table shares the main table's trie: what is left for .1 is
  // the subnet, no host route.
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.0.0.1"), RTN_UNICAST);
}

SELFTEST(devinet, lifetimes_deprecate_and_expire) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev);
  {
    rtnl_guard g;
    inet_ifaddr *ifa = make_ifa(d.dev, "10.9.0.1", 24);
    inet_ifaddr_set_lifetime(ifa, 10, 0);
    EXPECT_TRUE(ifa->ifa_flags & IFA_F_DEPRECATED);
    EXPECT_FALSE(ifa->ifa_flags & IFA_F_PERMANENT);
    EXPECT_EQ(inet_ifaddr_insert(ifa), 0);
    inet_ifaddr *p = make_ifa(d.dev, "10.9.1.1", 24);
    inet_ifaddr_set_lifetime(p, 100, 50);
    EXPECT_EQ(p->ifa_valid_lft, 100u);
    EXPECT_EQ(inet_ifaddr_insert(p), 0);
    // Lifetimes are capped so that tick arithmetic cannot overflow.
    inet_ifaddr *big = make_ifa(d.dev, "10.9.2.1", 24);
    inet_ifaddr_set_lifetime(big, 0xfffffffe, 0xfffffffe);
    EXPECT_EQ(big->ifa_valid_lft, ADDRCONF_TIMER_FUZZ_MAX_LIFE);
    EXPECT_EQ(big->ifa_preferred_lft, ADDRCONF_TIMER_FUZZ_MAX_LIFE);
    EXPECT_EQ(inet_ifaddr_insert(big), 0);
  }
  // 9 seconds on: the address lives; 11: the pass removes it.
  {
    rtnl_guard g;
    find_addr(d.dev, "10.9.0.1")->ifa_tstamp = jiffies - 9 * HZ;
    find_addr(d.dev, "10.9.1.1")->ifa_tstamp = jiffies - 60 * HZ;
  }
  inet_ifaddr_lifetime_run();
  {
    rtnl_guard g;
    EXPECT_TRUE(find_addr(d.dev, "10.9.0.1") != nullptr);
    ASSERT_TRUE(find_addr(d.dev, "10.9.1.1"));
    EXPECT_TRUE(find_addr(d.dev, "10.9.1.1")->ifa_flags & IFA_F_DEPRECATED);
    find_addr(d.dev, "10.9.0.1")->ifa_tstamp = jiffies - 11 * HZ;
  }
  inet_ifaddr_lifetime_run();
  rtnl_guard g;
  EXPECT_TRUE(find_addr(d.dev, "10.9.0.1") == nullptr);
  EXPECT_TRUE(find_addr(d.dev, "10.9.1.1") != nullptr);
  EXPECT_TRUE(find_addr(d.dev, "10.9.2.1") != nullptr);
}

SELFTEST(devinet, select_confirm_and_find) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope a, b;
  ASSERT_TRUE(a.dev && b.dev);
  EXPECT_EQ(add_addr(a.dev, "10.1.0.1", 24), 0);
  EXPECT_EQ(add_addr(a.dev, "10.2.0.1", 24), 0);
  EXPECT_EQ(add_addr(a.dev, "169.254.0.1", 16, RT_SCOPE_LINK), 0);
  // The subnet containing the destination, else the first primary.
  EXPECT_ADDR(inet_select_addr(a.dev, in_aton("10.2.0.9"), RT_SCOPE_UNIVERSE), "10.2.0.1");
  EXPECT_ADDR(inet_select_addr(a.dev, in_aton("8.8.8.8"), RT_SCOPE_UNIVERSE), "10.1.0.1");
  EXPECT_ADDR(inet_select_addr(a.dev, be32{0}, RT_SCOPE_LINK), "169.254.0.1");
  // A device without addresses borrows one of another device, never a
  // link-scope one.
  be32 got = inet_select_addr(b.dev, be32{0}, RT_SCOPE_UNIVERSE);
  EXPECT_TRUE(got.raw != 0 && got != in_aton("169.254.0.1") && (be32_to_cpu(got) >> 24) != 127);

  in_device *ia = __in_dev_get_rtnl(a.dev);
  EXPECT_ADDR(inet_confirm_addr(&init_net, ia, in_aton("10.2.0.7"), be32{0}, RT_SCOPE_UNIVERSE), "10.2.0.1");
  EXPECT_ADDR(inet_confirm_addr(&init_net, ia, be32{0}, in_aton("10.1.0.1"), RT_SCOPE_UNIVERSE), "10.1.0.1");
  EXPECT_EQ(inet_confirm_addr(&init_net, ia, be32{0}, in_aton("10.1.0.2"), RT_SCOPE_UNIVERSE).raw, 0u);
  EXPECT_ADDR(
      inet_confirm_addr(&init_net, nullptr, in_aton("10.1.0.8"), in_aton("10.1.0.1"), RT_SCOPE_UNIVERSE),
      "10.1.0.1");
  EXPECT_EQ(inet_addr_on_link(ia, in_aton("10.1.0.200"), be32{0}), 1);
  EXPECT_EQ(inet_addr_on_link(ia, in_aton("10.1.0.200"), in_aton("10.2.0.3")), 0);

  EXPECT_TRUE(__ip_dev_find(&init_net, in_aton("10.2.0.1"), false) == a.dev);
  EXPECT_TRUE(__ip_dev_find(&init_net, in_aton("10.2.0.2"), false) == nullptr);
}

SELFTEST(devinet, loopback_address_and_subnet) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  net_device *lo = loopback_dev;
  ASSERT_TRUE(lo && __in_dev_get_rtnl(lo));
  bool was_up = lo->flags & IFF_UP;
  {
    rtnl_guard g;
    if (was_up) (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
    EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP), 0);
  }
  rtnl_guard g;
  int n = 0;
  for_ifa(__in_dev_get_rtnl(lo)) {
    if (ifa->ifa_local == in_aton("127.0.0.1")) {
      n++;
      EXPECT_EQ(ifa->ifa_scope, RT_SCOPE_HOST);
      EXPECT_EQ(ifa->ifa_prefixlen, 8);
      EXPECT_STREQ(ifa->ifa_label, lo->name);
    }
  }
  EXPECT_EQ(n, 1);
  // The loopback subnet is local as a whole.
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "127.0.0.2"), RTN_LOCAL);
  EXPECT_TRUE(__ip_dev_find(&init_net, in_aton("127.0.0.2"), false) == lo);
  EXPECT_ADDR(inet_select_addr(lo, be32{0}, RT_SCOPE_HOST), "127.0.0.1");
}

SELFTEST(devinet, kernel_routes_of_an_address) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d, down(false);
  ASSERT_TRUE(d.dev && down.dev);
  EXPECT_EQ(add_addr(d.dev, "192.168.77.1", 24, 0, "192.168.77.255"), 0);
  be32 src{0};
  int plen = 0;
  struct {
    u32 table;
    const char *dst;
    int type;
    int plen;
  } const want[] = {
      {RT_TABLE_LOCAL, "192.168.77.1", RTN_LOCAL, 32},
      {RT_TABLE_LOCAL, "192.168.77.255", RTN_BROADCAST, 32},
      {RT_TABLE_LOCAL, "192.168.77.0", RTN_BROADCAST, 32},
      {RT_TABLE_MAIN, "192.168.77.20", RTN_UNICAST, 24},
  };
  for (const auto &w : want) {
    EXPECT_EQ(table_lookup(w.table, w.dst, &plen, &src), w.type);
    EXPECT_EQ(plen, w.plen);
    EXPECT_ADDR(src, "192.168.77.1");
  }
  // A second address of the subnet keeps the shared routes when the first goes.
  EXPECT_EQ(add_addr(d.dev, "192.168.77.2", 24, 0, "192.168.77.255"), 0);
  EXPECT_TRUE(del_addr(d.dev, "192.168.77.2"));
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "192.168.77.255"), RTN_BROADCAST);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "192.168.77.2", &plen), RTN_UNICAST);
  EXPECT_EQ(plen, 24);
  EXPECT_TRUE(del_addr(d.dev, "192.168.77.1"));
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "192.168.77.255"), -EAGAIN);
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "192.168.77.20"), -EAGAIN);

  // /32: only the host route. On a device that is down: only the host
  // route until it comes up.
  EXPECT_EQ(add_addr(d.dev, "10.77.0.1", 32), 0);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.77.0.1", &plen), RTN_LOCAL);
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.77.0.2"), -EAGAIN);
  EXPECT_EQ(add_addr(down.dev, "10.78.0.1", 24), 0);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.78.0.1"), RTN_LOCAL);
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.78.0.9"), -EAGAIN);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_change_flags(down.dev, down.dev->flags | IFF_UP), 0);
  }
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.78.0.9"), RTN_UNICAST);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.78.0.255"), RTN_BROADCAST);
}

SELFTEST(devinet, settings_copied_and_reserved_names) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev);
  in_device *in_dev = __in_dev_get_rtnl(d.dev);
  inet_devconf *dflt = ipv4_devconf_dflt(&init_net);
  for (int i = 1; i <= IPV4_DEVCONF_MAX; i++)
    EXPECT_EQ(ipv4_devconf_get(in_dev, i), ipv4_devconf_get_block(dflt, i));
  EXPECT_EQ(in_dev->cnf.state, 0u);
  EXPECT_EQ(ipv4_devconf_get_block(ipv4_devconf_all(&init_net), IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE), 0);
  EXPECT_EQ(ipv4_devconf_get_block(dflt, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE), 1);
  EXPECT_EQ(ipv4_devconf_get_block(dflt, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL), 10000);
  // The larger of the two blocks, either, or the device's own.
  ipv4_devconf_set(in_dev, IPV4_DEVCONF_RP_FILTER, 2);
  EXPECT_EQ(in_dev_rpfilter(in_dev), 2);
  EXPECT_EQ(in_dev->cnf.state, 1u << (IPV4_DEVCONF_RP_FILTER - 1));

  const char *names[] = {"all", "default"};
  for (const char *name : names) {
    net_device *dev = test_netdev_register(name, false);
    EXPECT_TRUE(dev == nullptr || __in_dev_get_rtnl(dev) == nullptr);
    if (dev) test_netdev_destroy(dev);
  }
}

SELFTEST(devinet, rename_relabels_aliases) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d(false);  // a running device cannot be renamed
  ASSERT_TRUE(d.dev);
  EXPECT_EQ(add_addr(d.dev, "10.5.0.1", 24), 0);
  {
    rtnl_guard g;
    inet_ifaddr *alias = make_ifa(d.dev, "10.6.0.1", 24);
    snprintf(alias->ifa_label, IFNAMSIZ, "%s:1", d.dev->name);
    EXPECT_EQ(inet_ifaddr_insert(alias), 0);
    inet_ifaddr *third = make_ifa(d.dev, "10.7.0.1", 24);
    EXPECT_EQ(inet_ifaddr_insert(third), 0);
    EXPECT_EQ(dev_rename(d.dev, "lanx"), 0);
  }
  rtnl_guard g;
  EXPECT_STREQ(find_addr(d.dev, "10.5.0.1")->ifa_label, "lanx");
  EXPECT_STREQ(find_addr(d.dev, "10.6.0.1")->ifa_label, "lanx:1");
  EXPECT_STREQ(find_addr(d.dev, "10.7.0.1")->ifa_label, "lanx:3");
}

namespace {

// A settings file of a block as its table has it.
sysctl_table conf_row(inet_devconf *cnf, int i, sysctl_handler handler) {
  return sysctl_table{.procname = "row",
                      .data = &cnf->data[i - 1],
                      .maxlen = sizeof(int),
                      .mode = 0644,
                      .child = nullptr,
                      .proc_handler = handler,
                      .poll = nullptr,
                      .extra1 = cnf,
                      .extra2 = &init_net};
}

int write_row(sysctl_table *row, const char *text, loff_t *pos_out = nullptr) {
  char buf[8];
  strcpy(buf, text);
  size_t len = strlen(buf);
  loff_t pos = 0;
  int ret = row->proc_handler(row, 1, buf, &len, &pos);
  if (pos_out) *pos_out = pos;
  return ret;
}

}  // namespace

SELFTEST(devinet, forwarding_write_meets_held_lock) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev);
  in_device *in_dev = __in_dev_get_rtnl(d.dev);
  sysctl_table row = conf_row(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, devinet_forwarding_handler);
  {
    rtnl_guard g;
    loff_t pos = 99;
    EXPECT_EQ(write_row(&row, "1", &pos), -ERESTARTNOINTR);
    EXPECT_EQ(pos, 0);  // the file position is put back for the retry
    EXPECT_EQ(ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING), 0);
    EXPECT_TRUE(signal_pending(current));
    clear_thread_flag(TIF_SIGPENDING);
  }
  int gen = ip_route_generation(&init_net);
  EXPECT_EQ(write_row(&row, "1"), 0);
  EXPECT_EQ(ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING), 1);
  EXPECT_NE(ip_route_generation(&init_net), gen);
  EXPECT_EQ(write_row(&row, "0"), 0);
}

SELFTEST(devinet, flush_settings_invalidate_cached_routes) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev);
  in_device *in_dev = __in_dev_get_rtnl(d.dev);
  const int flush[] = {IPV4_DEVCONF_DISABLE_XFRM, IPV4_DEVCONF_DISABLE_POLICY,
                       IPV4_DEVCONF_PROMOTE_SECONDARIES, IPV4_DEVCONF_ROUTE_LOCALNET};
  for (int i : flush) {
    sysctl_table row = conf_row(&in_dev->cnf, i, devinet_conf_flush_handler);
    int gen = ip_route_generation(&init_net);
    EXPECT_EQ(write_row(&row, "1"), 0);
    EXPECT_NE(ip_route_generation(&init_net), gen);
    gen = ip_route_generation(&init_net);
    EXPECT_EQ(write_row(&row, "1"), 0);
    EXPECT_EQ(ip_route_generation(&init_net), gen);  // unchanged: nothing to invalidate
    EXPECT_EQ(write_row(&row, "0"), 0);
    // These neither mark the setting nor follow the default block.
    EXPECT_EQ(in_dev->cnf.state, 0u);
  }
}

SELFTEST(devinet, default_values_follow_until_set) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope fresh, set;
  ASSERT_TRUE(fresh.dev && set.dev);
  in_device *a = __in_dev_get_rtnl(fresh.dev), *b = __in_dev_get_rtnl(set.dev);
  ipv4_devconf_set(b, IPV4_DEVCONF_LOG_MARTIANS, 0);
  inet_devconf *dflt = ipv4_devconf_dflt(&init_net);
  sysctl_table row = conf_row(dflt, IPV4_DEVCONF_LOG_MARTIANS, devinet_conf_handler);
  EXPECT_EQ(write_row(&row, "1"), 0);
  EXPECT_EQ(ipv4_devconf_get(a, IPV4_DEVCONF_LOG_MARTIANS), 1);
  EXPECT_EQ(ipv4_devconf_get(b, IPV4_DEVCONF_LOG_MARTIANS), 0);
  EXPECT_EQ(write_row(&row, "0"), 0);
  EXPECT_EQ(ipv4_devconf_get(a, IPV4_DEVCONF_LOG_MARTIANS), 0);
  // accept_local going back to 0 invalidates cached routes.
  sysctl_table local = conf_row(&a->cnf, IPV4_DEVCONF_ACCEPT_LOCAL, devinet_conf_handler);
  EXPECT_EQ(write_row(&local, "1"), 0);
  int gen = ip_route_generation(&init_net);
  EXPECT_EQ(write_row(&local, "0"), 0);
  EXPECT_NE(ip_route_generation(&init_net), gen);
}

SELFTEST(devinet, no_prefix_route_and_last_address) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev);
  {
    rtnl_guard g;
    inet_ifaddr *ifa = make_ifa(d.dev, "10.88.0.1", 24);
    ifa->ifa_flags |= IFA_F_NOPREFIXROUTE;
    EXPECT_EQ(inet_ifaddr_insert(ifa), 0);
  }
  // No subnet route, but the subnet's broadcasts all the same.
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.88.0.7"), -EAGAIN);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.88.0.255"), RTN_BROADCAST);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.88.0.0"), RTN_BROADCAST);
  // A secondary of another subnet with its own primary keeps its routes
  // apart; removing the last address leaves nothing on the device.
  EXPECT_EQ(add_addr(d.dev, "10.89.0.1", 24), 0);
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.89.0.7"), RTN_UNICAST);
  EXPECT_TRUE(del_addr(d.dev, "10.88.0.1"));
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.88.0.255"), -EAGAIN);
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.89.0.7"), RTN_UNICAST);
  EXPECT_TRUE(del_addr(d.dev, "10.89.0.1"));
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.89.0.7"), -EAGAIN);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.89.0.1"), -EAGAIN);
  EXPECT_EQ(count_addrs(d.dev), 0);
}

namespace {
// The nexthop flags of the route a main-table lookup finds, or ~0.
u32 main_nh_flags(const char *dst) {
  rcu_read_guard g;
  fib_table *tb = fib_table_by_id(&init_net, RT_TABLE_MAIN);
  flow4 fl4{};
  fl4.daddr = in_aton(dst);
  fib_result res{};
  if (!tb || fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF_FLAG | FIB_LOOKUP_IGNORE_LINKSTATE) || !res.fi)
    return ~0u;
  return res.fi->fib_nh[res.nh_sel].nh_flags;
}
}  // namespace

SELFTEST(devinet, carrier_marks_nexthops_link_down) {
  if (!ipv4_started()) SELFTEST_SKIP("IPv4 is not started");
  dev_scope d;
  ASSERT_TRUE(d.dev);
  EXPECT_EQ(add_addr(d.dev, "10.90.0.1", 24), 0);
  EXPECT_EQ(main_nh_flags("10.90.0.5") & RTNH_F_LINKDOWN, 0u);
  netif_carrier_off(d.dev);
  linkwatch_run_all();
  EXPECT_EQ(main_nh_flags("10.90.0.5") & RTNH_F_LINKDOWN, RTNH_F_LINKDOWN);
  netif_carrier_on(d.dev);
  linkwatch_run_all();
  EXPECT_EQ(main_nh_flags("10.90.0.5") & RTNH_F_LINKDOWN, 0u);
  // Down: the subnet goes, the host route stays until the address goes.
  {
    rtnl_guard g;
    EXPECT_EQ(dev_change_flags(d.dev, d.dev->flags & ~IFF_UP), 0);
  }
  EXPECT_EQ(table_lookup(RT_TABLE_MAIN, "10.90.0.5"), -EAGAIN);
  EXPECT_EQ(table_lookup(RT_TABLE_LOCAL, "10.90.0.1"), RTN_LOCAL);
}
