// IPv6 address configuration: address types, the records and their hash,
// lookups, interface identifiers (EUI-64, port identifiers, InfiniBand,
// ISATAP, stable privacy), the DAD and solicitation state machine as far as
// it runs without a neighbour-discovery sender, source selection and
// labels, the message time stamps, device events, and the selection
// benchmark.
#include <veska/addrconf.h>
#include <veska/bottom_half.h>
#include <veska/completion.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/signal.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <veska/uaccess.h>
#include <veska/workqueue.h>

#include <mips/mipsregs.h>

#include "../../kernel/workqueue_internal.h"
#include "../../net/ipv6/addrconf_internal.h"
#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

// Variadic, because the sixteen bytes are separated by commas and have to reach the braces as one
// list. They stand in network order, the first byte being the top one of the address.
#define A6(...) in6_addr{{{__VA_ARGS__}}}
// Fixed addresses used by several cases. A case that adds one to a device also removes it, or
// destroys the device, before it ends, so the next case finds it free.
const in6_addr LL1 = A6(0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
const in6_addr G1 = A6(0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
const in6_addr G2 = A6(0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
const in6_addr LO = A6(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

// Reads up to the terminating zero. The parser's result is dropped, so the text has to be a valid
// literal.
in6_addr parse6(const char *s) {
  in6_addr a{};
  (void)in6_pton(s, -1, a.s6_addr, -1, nullptr);
  return a;
}

// The registration helper's last argument has the opposite sense, hence the negation. Cases that
// need duplicate address detection to run ask for a queued device; the rest clear the tentative
// flag by hand.
net_device *reg_dev(const char *name, bool queued = false) {
  net_device *dev = test_netdev_register(name, true, !queued);
  return dev;
}

// Takes the routing-netlink lock itself, so it must not be called with that lock held. Failures
// come back as error pointers, -ENODEV when the device has no IPv6 state, so callers test with
// IS_ERR and not for null. The reference returned is the caller's, given up through del() or
// in6_ifa_put(). No duplicate address detection is requested, so the address stays tentative.
inet6_address *add(net_device *dev, const in6_addr &a, int plen = 64, u32 flags = IFA_F_PERMANENT) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return (inet6_address *)ERR_PTR(-ENODEV);
  rtnl_guard lock;
  return inet6_address_add(idev, &a, nullptr, plen, (int)ipv6_addr_scope(&a), flags, INFINITY_LIFE_TIME,
                           INFINITY_LIFE_TIME);
}

// Accepts null and error pointers, so a result of add() can be handed over unchecked. It takes the
// lock itself and uses up the caller's reference: no in6_ifa_put() may follow.
void del(inet6_address *ifp) {
  if (IS_ERR_OR_NULL(ifp)) return;
  rtnl_guard lock;
  inet6_address_delete(ifp);
}

// A usable address: added and made non-tentative at once.
inet6_address *add_ready(net_device *dev, const in6_addr &a, int plen = 64, u32 flags = IFA_F_PERMANENT) {
  inet6_address *ifp = add(dev, a, plen, flags);
  if (!IS_ERR(ifp)) {
    bh_guard g;
    // No probe was requested that would clear this flag later, and while it is set the address is
    // passed over as a source. The flag word is changed with bottom halves off.
    ifp->flags &= ~IFA_F_TENTATIVE;
  }
  return ifp;
}

// Eight slots match the four additions and four deletions of the case that uses it. The callback
// stops storing there, so a further event cannot write past the array.
struct notif_log {
  notifier_block nb;
  unsigned long events[8];
  int n;
};
// The callback reaches the log through this one object and not through its argument, so just one
// case at a time can record into it.
notif_log nlog;
int notif_cb(notifier_block *, unsigned long ev, void *) {
  if (nlog.n < 8) nlog.events[nlog.n++] = ev;
  return NOTIFY_OK;
}

}  // namespace

// The upper half of each expected value is the scope, with the numbers multicast addresses use:
// ff02::1 and fe80::1 both give 2, fec0::1 gives 5, ff0e::1 and fd00::1 give 0xE. The lower half
// holds bits for the kind of address, so fe80::1 and ::1 share their scope but differ in the low
// bits. The unspecified address has no bits at all.
SELFTEST(addrconf, address_type_vectors) {
  struct {
    const char *a;
    u32 type;
  } cases[] = {
      {"::1", 0x00020011},           {"::", 0},
      {"::ffff:192.0.2.1", 0x000E1000}, {"::192.0.2.1", 0x000E0081},
      {"ff02::1", 0x00020022},       {"ff0e::1", 0x000E0002},
      {"fd00::1", 0x000E0001},       {"fec0::1", 0x00050041},
      {"fe80::1", 0x00020021},
  };
  for (auto &c : cases) {
    in6_addr a = parse6(c.a);
    EXPECT_EQ(__ipv6_addr_type(&a), c.type);
  }
}

SELFTEST(addrconf, records_add_find_order) {
  // The workqueue pointer serves as the sign that IPv6 was started. The check comes first because
  // without IPv6 a device gets no state and the assertions on __in6_dev_get() would fail instead
  // of skipping.
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *a = reg_dev("ac_a%d"), *b = reg_dev("ac_b%d");
  ASSERT_TRUE(a && b && __in6_dev_get(a) && __in6_dev_get(b));
  // Cleared before registration: the notifier block lies inside the log, and wiping it later would
  // destroy its link in the chain.
  nlog = notif_log{};
  nlog.nb.notifier_call = notif_cb;
  // Registered after both devices exist, so the events of their own link-local addresses are not
  // in the counts checked at the end.
  ASSERT_TRUE(register_inet6addr_notifier(&nlog.nb) == 0);
  // (Each device holds its own link-local address already.)
  int base = inet6_device_addr_count(__in6_dev_get(a));
  inet6_address *ll = add(a, LL1);
  ASSERT_TRUE(!IS_ERR(ll));
  // The same address twice on one device is refused, while the next line adds it to the other
  // device without trouble: uniqueness is per device here. The refused call must send no event, or
  // the count of four below would not hold.
  EXPECT_EQ(PTR_ERR(add(a, LL1)), -EEXIST);
  inet6_address *llb = add(b, LL1);
  EXPECT_FALSE(IS_ERR(llb));
  // The loopback address is refused on a device that is not the loopback device.
  EXPECT_EQ(PTR_ERR(add(a, LO, 128)), -EADDRNOTAVAIL);
  inet6_address *g1 = add(a, G1), *g2 = add(a, G2);
  ASSERT_TRUE(!IS_ERR(g1) && !IS_ERR(g2));
  // Scope first, newest first within a scope.
  inet6_device *ia = __in6_dev_get(a);
  const in6_addr *order[3];
  int n = 0;
  inet6_address *ifp;
  list_for_each_entry (ifp, &ia->addr_list, if_list) {
    // The device's own link-local address is in the list as well and would upset the positions.
    if (ifp != ll && ifp != g1 && ifp != g2) continue;
    if (n < 3) order[n] = &ifp->addr;
    // Counts on past three although the array is full, so an address linked twice would show as a
    // wrong count.
    n++;
  }
  EXPECT_EQ(n, 3);
  // Both global addresses come before the link-local one although that was added first, and G2,
  // added after G1, leads.
  EXPECT_TRUE(ipv6_addr_equal(order[0], &G2) && ipv6_addr_equal(order[1], &G1) && ipv6_addr_equal(order[2], &LL1));
  // Tentative addresses are invisible, optimistic ones visible.
  EXPECT_EQ(ipv6_chk_addr(&init_net, &G1, a, 0), 0);
  {
    bh_guard g;
    // The tentative flag is still set here; the optimistic flag alone makes the address count.
    g1->flags |= IFA_F_OPTIMISTIC;
  }
  EXPECT_EQ(ipv6_chk_addr(&init_net, &G1, a, 0), 1);
  {
    bh_guard g;
    g1->flags &= ~(IFA_F_OPTIMISTIC | IFA_F_TENTATIVE);
    // Needed for the link-local query further down, which is told to pass over tentative
    // addresses.
    ll->flags &= ~IFA_F_TENTATIVE;
  }
  // A link-local address of A is not B's; a global one is, unless strict.
  del(llb);
  EXPECT_EQ(ipv6_chk_addr(&init_net, &LL1, b, 0), 0);
  // The last argument is the strict switch. At 0 an address held by device A also counts when
  // asked about B; at 1 it has to be on B itself.
  EXPECT_EQ(ipv6_chk_addr(&init_net, &G1, b, 0), 1);
  EXPECT_EQ(ipv6_chk_addr(&init_net, &G1, b, 1), 0);
  in6_addr out;
  // The last argument names flags that rule an address out. B still has its own link-local
  // address, and the expected error counts on that one being tentative. On A the query skips the
  // device's own address for the same reason and returns LL1.
  EXPECT_EQ(ipv6_link_local_get(b, &out, IFA_F_TENTATIVE), -EADDRNOTAVAIL);
  EXPECT_EQ(ipv6_link_local_get(a, &out, IFA_F_TENTATIVE), 0);
  EXPECT_TRUE(ipv6_addr_equal(&out, &LL1));
  // Under disable_ipv6 nothing can be added.
  ia->cnf.disable_ipv6 = 1;
  EXPECT_EQ(PTR_ERR(add(a, parse6("2001:db8::3"))), -EACCES);
  ia->cnf.disable_ipv6 = 0;
  del(g1);
  del(g2);
  del(ll);
  // The refused additions must leave nothing behind, so the count is back at its starting value.
  EXPECT_EQ(inet6_device_addr_count(ia), base);
  (void)unregister_inet6addr_notifier(&nlog.nb);
  // Up for each of the four additions, down for each deletion.
  int ups = 0, downs = 0;
  for (int i = 0; i < nlog.n; i++) (nlog.events[i] == INET6_ADDR_UP ? ups : downs)++;
  // LL1 on A, LL1 on B, G1 and G2 make four. The duplicate, the loopback address and the one
  // refused under disable_ipv6 send nothing.
  EXPECT_EQ(ups, 4);
  EXPECT_EQ(downs, 4);
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}

SELFTEST(addrconf, hash_bucket_and_small_mtu) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  // bucket = ((w0 ^ w1 ^ w2 ^ w3) * 0x9E370001) >> 28
  net_device *a = reg_dev("ac_h%d");
  ASSERT_TRUE(a && __in6_dev_get(a));
  in6_addr x = parse6("2001:db8::1");
  u32 w = 0x20010db8u ^ 0 ^ 0 ^ 1;
  // The four words of 2001:db8::1 XOR to 0x20010DB9. Multiplied by 0x9E370001 and cut to 32 bits
  // this is 0x40C00DB9, whose top four bits give bucket 4 of 16.
  unsigned bucket = (w * 0x9E370001u) >> 28;
  inet6_address *ifp = add(a, x);
  ASSERT_TRUE(!IS_ERR(ifp));
  // The entry is expected at the very head, so new addresses have to be linked in at the front
  // even when others share the bucket.
  EXPECT_TRUE(inet6_addr_lst[bucket].first == &ifp->addr_lst);
  del(ifp);
  net_device *small = test_netdev_alloc("ac_s%d");
  ASSERT_TRUE(small);
  // Below 1280, the smallest MTU IPv6 allows. The device is never registered; the state is
  // requested directly, and free_netdev() is enough afterwards.
  small->mtu = 1000;
  {
    rtnl_guard lock;
    EXPECT_EQ(PTR_ERR(inet6_device_create(small)), -EINVAL);
  }
  free_netdev(small);
  test_netdev_destroy(a);
}

SELFTEST(addrconf, interface_identifiers) {
  net_device *dev = test_netdev_alloc("ac_i%d");
  ASSERT_TRUE(dev);
  const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(dev->dev_addr, mac, 6);
  u8 id[8];
  EXPECT_EQ(ipv6_interface_id_make(id, dev), 0);
  // EUI-64 from a 48-bit address: ff fe goes between the third and fourth byte, and the
  // universal/local bit 0x02 of the first byte is inverted, turning 00 into 02.
  const u8 want[8] = {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(id, want, 8), 0);
  dev->dev_port = 1;
  EXPECT_EQ(ipv6_interface_id_make(id, dev), 0);
  // With a port number the two middle bytes carry it (00 01) in place of ff fe, and the first byte
  // keeps its 00, since such an identifier is not globally unique.
  const u8 want_port[8] = {0x00, 0x11, 0x22, 0x00, 0x01, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(id, want_port, 8), 0);
  // The port has to be zero again so that the next result depends on the device type alone.
  dev->dev_port = 0;
  dev->type = 32;
  dev->addr_len = 20;
  const u8 ib[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // The 20-byte InfiniBand hardware address has its port identifier in the last eight bytes, hence
  // offset 12. These become the interface identifier with bit 0x02 set, so 01 turns into 03.
  memcpy(dev->dev_addr + 12, ib, 8);
  EXPECT_EQ(ipv6_interface_id_make(id, dev), 0);
  const u8 want_ib[8] = {0x03, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(memcmp(id, want_ib, 8), 0);
  // A device type for which no identifier can be made gives -1.
  dev->type = 512;
  EXPECT_EQ(ipv6_interface_id_make(id, dev), -1);
  free_netdev(dev);
  struct {
    u32 v4;
    u8 id[8];
  } isatap[] = {
      {0x08080808, {0x02, 0, 0x5e, 0xfe, 8, 8, 8, 8}},
      {0xc0a80101, {0x00, 0, 0x5e, 0xfe, 0xc0, 0xa8, 1, 1}},
      {0xffffffff, {0x00, 0, 0x5e, 0xfe, 0xff, 0xff, 0xff, 0xff}},
  };
  for (auto &c : isatap) {
    EXPECT_EQ(ipv6_isatap_interface_id(id, c.v4), 0);
    EXPECT_EQ(memcmp(id, c.id, 8), 0);
  }
  EXPECT_EQ(ipv6_isatap_interface_id(id, 0), -1);
}

SELFTEST(addrconf, stable_privacy_identifier) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = reg_dev("ac_p%d");
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  inet6_device *idev = __in6_dev_get(dev);
  const u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
  memcpy(dev->perm_addr, mac, 6);
  // Just the prefix half is filled in; the function writes the lower 64 bits.
  in6_addr a = parse6("2001:db8:1::");
  EXPECT_EQ(ipv6_stable_address_make(&a, 0, idev), -1);  // no secret anywhere
  idev->cnf.stable_secret.initialized = true;
  idev->cnf.stable_secret.secret = parse6("2001:db8::1");
  EXPECT_EQ(ipv6_stable_address_make(&a, 0, idev), 0);
  printk("addrconf: stable id %08x%08x\n", be32_to_cpu(a.s6_addr32[2]), be32_to_cpu(a.s6_addr32[3]));
  in6_addr b = parse6("2001:db8:1::");
  // The second argument is the conflict counter, part of what the identifier is drawn from. This
  // result for counter 1 is the reference for the next step.
  EXPECT_EQ(ipv6_stable_address_make(&b, 1, idev), 0);
  // A reserved value is drawn again with the next counter.
  in6_addr c = parse6("2001:db8:1::");
  // Makes the first draw count as reserved. Starting at counter 0, the function has to go on to 1
  // by itself and so arrive at the address in b.
  addrconf_stable_force_reserved = 1;
  EXPECT_EQ(ipv6_stable_address_make(&c, 0, idev), 0);
  EXPECT_TRUE(ipv6_addr_equal(&b, &c));
  // Ten reserved draws in a row are more than the function will try, so it gives up with -1. The
  // override is global and is set back right after, or stable addresses in later cases would be
  // affected.
  addrconf_stable_force_reserved = 10;
  EXPECT_EQ(ipv6_stable_address_make(&c, 0, idev), -1);
  addrconf_stable_force_reserved = 0;
  idev->cnf.stable_secret.initialized = false;
  test_netdev_destroy(dev);
}

SELFTEST(addrconf, subnet_anycast_prefixes) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = reg_dev("ac_y%d");
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  inet6_device *idev = __in6_dev_get(dev);
  // The subnet's anycast address is the prefix followed by zeros, so 2001:db8:5::1/64 joins
  // 2001:db8:5::. Lengths 127 and 128 leave no room for one, and with length 0 the result would be
  // the unspecified address, which is not joined.
  struct {
    const char *a;
    int plen;
    bool joins;
  } cases[] = {{"2001:db8:5::1", 64, true}, {"2001:db8:6::1", 127, false}, {"2001:db8:7::1", 128, false},
               {"::1:2:3:4", 0, false}};
  for (auto &c : cases) {
    inet6_address *ifp = add_ready(dev, parse6(c.a), c.plen);
    ASSERT_TRUE(!IS_ERR(ifp));
    {
      rtnl_guard lock;
      // Called by hand because add_ready() does not start the path that would join. The leave
      // below also runs for the cases where nothing was joined and must then change nothing.
      subnet_anycast_join(ifp);
    }
    EXPECT_EQ(idev->ac_list != nullptr, c.joins);
    {
      rtnl_guard lock;
      subnet_anycast_leave(ifp);
    }
    EXPECT_TRUE(idev->ac_list == nullptr);
    del(ifp);
  }
  test_netdev_destroy(dev);
}

SELFTEST(addrconf, dad_and_solicitation_timing) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  // A queued device becomes ready when it comes up: its link-local address
  // is probed once and, without a conflict, confirmed about a second later;
  // a solicitation follows.
  addrconf_tx_counters before = addrconf_tx;
  // Allocated and registered in separate steps, because the hardware address has to be in place
  // before the device comes up and its link-local address is made. 02:00:00:00:00:42 becomes
  // fe80::ff:fe00:42: ff fe inserted and bit 0x02 inverted to 0.
  net_device *dev = test_netdev_alloc("ac_d%d", false);
  ASSERT_TRUE(dev);
  const u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  memcpy(dev->dev_addr, mac, 6);
  memcpy(dev->perm_addr, mac, 6);
  {
    rtnl_guard lock;
    ASSERT_TRUE(register_netdevice(dev) == 0);
    ASSERT_TRUE(dev_open(dev) == 0);
  }
  inet6_device *idev = __in6_dev_get(dev);
  ASSERT_TRUE(idev);
  EXPECT_TRUE(idev->if_flags & IF_READY);
  in6_addr ll = parse6("fe80::ff:fe00:42");
  // The lookup returns a reference, so the record can still be read after the sleep; it is given
  // back further down.
  inet6_address *ifp = inet6_address_find(&init_net, &ll, dev, 1);
  ASSERT_TRUE(ifp);
  EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE);
  msleep(2500);
  // The counters belong to the whole system, so the difference from the earlier copy is compared
  // and not the value itself.
  EXPECT_EQ(addrconf_tx.ns_sent - before.ns_sent, 1u);
  EXPECT_EQ(ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), 0u);
  EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_POSTDAD);
  EXPECT_EQ(addrconf_tx.rs_sent - before.rs_sent, 1u);
  EXPECT_TRUE(idev->if_flags & IF_RS_SENT);
  // A conflict while probing a second address: tentative, failed, kept.
  inet6_address *g = nullptr;
  {
    rtnl_guard lock;
    // Called directly and not through add(), which would take the lock a second time; the addition
    // and the request for detection share one locked section.
    g = inet6_address_add(idev, &G1, nullptr, 64, 0, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    ASSERT_TRUE(!IS_ERR(g));
    dad_request(g);
  }
  // Detection starts from the workqueue, not inside dad_request(). The conflict has to arrive
  // while the probe is running, so the case polls for that state, for up to 300 ms.
  for (int i = 0; i < 30 && g->state != INET6_IFADDR_STATE_DAD; i++) msleep(10);
  EXPECT_EQ(g->state, INET6_IFADDR_STATE_DAD);
  // dad_conflict() uses up one reference. This extra one is for it, so that g remains valid for
  // the checks and for del().
  in6_ifa_hold(g);
  dad_conflict(g);
  msleep(50);
  // 0x80 permanent, 0x40 tentative and 0x08 detection failed add up to 0xc8. The mask leaves out
  // flags above the low byte.
  EXPECT_EQ(g->flags & 0xff, 0xc8u);
  del(g);
  // With accept_dad 0 the next address is usable at once, with no probe.
  idev->cnf.accept_dad = 0;
  // Copied again, since the address probed before may have raised the counter after the first
  // copy.
  unsigned ns = addrconf_tx.ns_sent;
  {
    rtnl_guard lock;
    g = inet6_address_add(idev, &G2, nullptr, 64, 0, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    ASSERT_TRUE(!IS_ERR(g));
    dad_request(g);
  }
  msleep(50);
  EXPECT_EQ(g->flags & IFA_F_TENTATIVE, 0u);
  EXPECT_EQ(addrconf_tx.ns_sent, ns);
  del(g);
  in6_ifa_put(ifp);
  // Down removes every address but keeps the state.
  {
    rtnl_guard lock;
    dev_close(dev);
  }
  EXPECT_TRUE(__in6_dev_get(dev) == idev);
  EXPECT_EQ(inet6_device_addr_count(idev), 0);
  test_netdev_destroy(dev);
}

SELFTEST(addrconf, source_selection_vectors) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *a = reg_dev("ac_x%d"), *b = reg_dev("ac_z%d");
  ASSERT_TRUE(a && b && __in6_dev_get(a) && __in6_dev_get(b));
  inet6_address *ll = add_ready(a, LL1), *g = add_ready(a, G1);
  ASSERT_TRUE(!IS_ERR(ll) && !IS_ERR(g));
  in6_addr out;
  in6_addr d = parse6("2001:db8::99");
  // With a null device the addresses of all devices are candidates. A global destination must get
  // the global address, not the link-local one.
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, nullptr, &d, 0, &out), 0);
  EXPECT_TRUE(ipv6_addr_equal(&out, &G1));
  d = parse6("fe80::99");
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, a, &d, 0, &out), 0);
  EXPECT_TRUE(ipv6_addr_equal(&out, &LL1));
  // A multicast destination with a device given: that device only.
  d = parse6("ff02::1");
  // B's own link-local address is still tentative and so cannot be used. LL1 and G1 on A would be
  // usable, but must not be considered.
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, b, &d, 0, &out), -EADDRNOTAVAIL);
  // Rule 8: 46 shared bits against 64.
  inet6_address *p1 = add_ready(b, parse6("2001:db8:1::1")), *p2 = add_ready(b, parse6("2001:db8:2::1"));
  ASSERT_TRUE(!IS_ERR(p1) && !IS_ERR(p2));
  // G1 shares 46 bits with the next destination too, so it goes first, leaving p1 and p2 as the
  // candidates to compare.
  del(g);
  d = parse6("2001:db8:2::5");
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, nullptr, &d, 0, &out), 0);
  // 2001:db8:1:: and 2001:db8:2:: agree in 32 bits plus 14 of the third group, which makes 46. p2
  // has the whole 64-bit prefix in common with the destination and wins.
  EXPECT_TRUE(ipv6_addr_equal(&out, &p2->addr));
  // Rule 3: deprecated loses.
  {
    bh_guard bg;
    p2->flags |= IFA_F_DEPRECATED;
  }
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, nullptr, &d, 0, &out), 0);
  // p1 wins with its 46 bits against 64, so the check for deprecated addresses has to come before
  // the comparison of prefixes.
  EXPECT_TRUE(ipv6_addr_equal(&out, &p1->addr));
  // Rule 6: a temporary address only with the preference.
  {
    bh_guard bg;
    p2->flags &= ~IFA_F_DEPRECATED;
    p1->flags |= IFA_F_TEMPORARY;
  }
  // The third group 3 shares 15 bits with 2 and 14 with 1, so p2 matches 47 bits and p1 46. Asking
  // for temporary addresses must still turn the choice to p1, which shows that this rule comes
  // before the prefix length.
  d = parse6("2001:db8:3::5");
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, nullptr, &d, 0, &out), 0);
  EXPECT_TRUE(ipv6_addr_equal(&out, &p2->addr));
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, nullptr, &d, IPV6_PREFER_SRC_TMP, &out), 0);
  EXPECT_TRUE(ipv6_addr_equal(&out, &p1->addr));
  {
    bh_guard bg;
    p1->flags &= ~IFA_F_TEMPORARY;
  }
  del(p1);
  del(p2);
  del(ll);
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}

SELFTEST(addrconf, label_vectors) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  struct {
    const char *a;
    u32 label;
  } cases[] = {{"2002:c000:201::1", 2}, {"::ffff:192.0.2.1", 4}, {"::1", 0}, {"fc00::1", 5},
               {"2001:10::1", 7},       {"2001::1", 6},          {"2001:db8::1", 1}, {"fe80::1", 1}};
  // The longest matching prefix decides. 2001::1 and 2001:10::1 fall under separate entries, 6 and
  // 7, while 2001:db8::1 matches neither and gets the general label 1, as fe80::1 does.
  for (auto &c : cases) {
    in6_addr a = parse6(c.a);
    EXPECT_EQ(ipv6_label_lookup(&init_net, &a, (int)__ipv6_addr_type(&a), 0), c.label);
  }
}

SELFTEST(addrconf, message_time_stamps) {
  // Hundredths of a second since start-up: 12.34 s is 1234 above time 0,
  // and six days in the value still counts on (no 32-bit wrap).
  EXPECT_EQ(addrconf_tstamp(INITIAL_JIFFIES), 0u);
  // Ticks are counted from INITIAL_JIFFIES, as the counter need not start at zero. At 100 ticks a
  // second, 1234 ticks are 1234 hundredths.
  EXPECT_EQ(addrconf_tstamp(INITIAL_JIFFIES + 1234), 1234u);
  // Six days are 51,840,000 hundredths, which fits in 32 bits. At 100 ticks a second the product
  // of ticks and 100 would be 5,184,000,000, which does not, so an intermediate step must not be
  // cut to 32 bits.
  EXPECT_EQ(addrconf_tstamp(INITIAL_JIFFIES + 6ul * 86400 * HZ), 6u * 86400 * 100);
}

SELFTEST(addrconf, device_events) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  // MTU rising to 1280 makes the state; falling below removes it.
  net_device *dev = test_netdev_alloc("ac_m%d");
  ASSERT_TRUE(dev);
  // Set before registration, so that registering the device finds an MTU too small for IPv6 and
  // makes no state.
  dev->mtu = 1000;
  {
    rtnl_guard lock;
    ASSERT_TRUE(register_netdevice(dev) == 0);
  }
  EXPECT_TRUE(__in6_dev_get(dev) == nullptr);
  {
    rtnl_guard lock;
    EXPECT_EQ(dev_set_mtu(dev, 1500), 0);
  }
  EXPECT_TRUE(__in6_dev_get(dev) != nullptr);
  {
    rtnl_guard lock;
    EXPECT_EQ(dev_set_mtu(dev, 1200), 0);
  }
  EXPECT_TRUE(__in6_dev_get(dev) == nullptr);
  test_netdev_destroy(dev);
  // A slave gets nothing when it comes up.
  net_device *s = test_netdev_alloc("ac_v%d", false);
  ASSERT_TRUE(s);
  // The flag has to be set before the device is opened, since coming up is the event that would
  // otherwise give it an address.
  s->flags |= IFF_SLAVE;
  {
    rtnl_guard lock;
    ASSERT_TRUE(register_netdevice(s) == 0);
    ASSERT_TRUE(dev_open(s) == 0);
  }
  // The slave does have IPv6 state; what is held back is the address.
  ASSERT_TRUE(__in6_dev_get(s) != nullptr);
  EXPECT_EQ(inet6_device_addr_count(__in6_dev_get(s)), 0);
  test_netdev_destroy(s);
  // Devices named "all" or "default" get no state.
  net_device *n = test_netdev_alloc("default");
  ASSERT_TRUE(n);
  {
    rtnl_guard lock;
    // The device is not registered, so the creation is called directly, under the lock, and the
    // name alone is the reason for the refusal.
    inet6_device *idev = inet6_device_create(n);
    EXPECT_EQ(IS_ERR(idev) ? PTR_ERR(idev) : 0, -EINVAL);
  }
  free_netdev(n);
}

SELFTEST(ipv6_bench, saddr_select) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  // lo and two devices, each with a link-local and two global addresses.
  net_device *a = reg_dev("ac_ba%d"), *b = reg_dev("ac_bb%d");
  ASSERT_TRUE(a && b && __in6_dev_get(a) && __in6_dev_get(b));
  inet6_address *r[6] = {
      add_ready(a, parse6("fe80::a")),       add_ready(a, parse6("2001:db8:a::1")), add_ready(a, parse6("2001:db8:a::2")),
      add_ready(b, parse6("fe80::b")),       add_ready(b, parse6("2001:db8:b::1")), add_ready(b, parse6("2001:db8:b::2")),
  };
  for (auto *p : r) ASSERT_TRUE(!IS_ERR(p));
  // Lies in the /64 of the two global addresses on b, so the selection has to prefer them to those
  // on a.
  in6_addr d = parse6("2001:db8:b::99"), out;
  constexpr unsigned ROUNDS = 16;
  u32 ticks = 0;
  int ok = 0;
  for (unsigned i = 0; i < ROUNDS; i++) {
    // Bottom halves off, interrupts on: the lookup's own bottom-half
    // sections may not be left with interrupts disabled.
    bh_guard bh;
    selftest_bench_begin();
    u32 start = read_c0_count();
    ok += ipv6_dev_get_saddr(&init_net, nullptr, &d, 0, &out) == 0;
    // The unsigned difference stays right when the counter wraps between the two reads.
    ticks += read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(ok, (int)ROUNDS);
  // Both addresses share the full 64 bits with the destination, so either one is accepted.
  EXPECT_TRUE(ipv6_addr_equal(&out, &r[4]->addr) || ipv6_addr_equal(&out, &r[5]->addr));
  // The count register is taken to advance once for two instructions, hence the doubling before
  // the average: 8000 ticks over 16 rounds would print 1000.
  u32 per = ticks * 2 / ROUNDS;
  printk("ipv6_saddr_select %u instructions\n", per);
  for (auto *p : r) del(p);
  test_netdev_destroy(a);
  test_netdev_destroy(b);
}

// ---------------------------------------------------------------------------
// Advertised prefixes, temporary addresses and aging.

#include "log_search.h"

namespace {

// The prefix information option as it appears in a router advertisement. The length is in units of
// eight bytes, so 4 means 32. The default flags 0xC0 are on-link (0x80) and autonomous (0x40), and
// both lifetimes are big-endian seconds.
struct prefix_opt {
  u8 type = 3, length = 4, plen = 64, flags = 0xC0;
  be32 valid, prefered;
  be32 reserved{};
  in6_addr prefix;
};
// The struct is passed as raw bytes, so padding would shift the prefix; 32 is the length the
// option itself states.
static_assert(sizeof(prefix_opt) == 32);

// Hands one option straight to the receiver without building an advertisement around it. The valid
// lifetime comes before the preferred one, the reverse of inet6_address_configure().
void advertise(net_device *dev, const char *prefix, u32 valid, u32 prefered, u8 plen = 64, u8 flags = 0xC0) {
  prefix_opt o;
  o.plen = plen;
  o.flags = flags;
  o.valid = cpu_to_be32(valid);
  o.prefered = cpu_to_be32(prefered);
  o.prefix = parse6(prefix);
  ra_prefix_receive(dev, (u8 *)&o, sizeof(o), true);
}

// The hardware address is written before registration because the addresses made from prefixes
// contain it: a last byte of 0x55 gives identifiers ending in 211:22ff:fe33:4455. The device is
// returned already open.
net_device *mac_dev(const char *name, u8 last) {
  net_device *dev = test_netdev_alloc(name);
  if (!dev) return nullptr;
  const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
  memcpy(dev->dev_addr, mac, 6);
  memcpy(dev->perm_addr, mac, 6);
  rtnl_guard lock;
  if (register_netdevice(dev) || dev_open(dev)) return nullptr;
  return dev;
}

// Looks on this device alone and returns a reference that the caller must put, or null when the
// address is absent.
inet6_address *find(net_device *dev, const char *a) {
  in6_addr x = parse6(a);
  return inet6_address_find(&init_net, &x, dev, 1);
}

// A routing-netlink socket of the test's own listening on one group.
struct group_listener {
  socket *s = nullptr;
  explicit group_listener(unsigned group) {
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 0, &s)) {
      s = nullptr;
      return;
    }
    // The bind address takes a bit mask, group n being bit n - 1, so group 18 becomes 1 << 17.
    sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (group - 1)};
    if (kernel_bind(s, (sockaddr *)&a, sizeof a)) {
      sock_release(s);
      // Null marks failure for the caller, who has to check it before draining, and keeps the
      // destructor from releasing the socket twice.
      s = nullptr;
    }
  }
  ~group_listener() {
    if (s) sock_release(s);
  }
  // A copy would release the same socket a second time.
  group_listener(const group_listener &) = delete;
  group_listener &operator=(const group_listener &) = delete;
  // Reads what is queued: the number of messages, the last one kept in
  // `last` (its length in `last_len`).
  int drain() {
    int n = 0;
    for (;;) {
      u8 buf[256];
      sock_msg m = {};
      kvec v = {buf, sizeof buf};
      // Does not wait: the empty queue comes back as a negative result, which ends the loop and
      // returns the count.
      int r = kernel_recvmsg(s, &m, &v, 1, sizeof buf, MSG_DONTWAIT);
      if (r < 0) return n;
      n++;
      last_len = r;
      // Copies at most the 96 bytes of `last`, while last_len keeps the length received. Both have
      // a meaning after a drain that returned at least 1.
      memcpy(last, buf, r < (int)sizeof last ? r : sizeof last);
    }
  }
  u8 last[96];
  int last_len = 0;
};

}  // namespace

SELFTEST(addrconf, prefix_option_rules) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = mac_dev("ac_r%d", 0x55);
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  inet6_device *idev = __in6_dev_get(dev);
  // Each accepted option tells group 18 about the prefix.
  group_listener prefixes(18);
  ASSERT_TRUE(prefixes.s);
  (void)prefixes.drain();
  u64 seq = log_seq_now();
  // The preferred lifetime exceeds the valid one, so the whole option is dropped: one log line, no
  // address and no message to the group.
  advertise(dev, "2001:db8:1::", 50, 100);
  EXPECT_EQ(logged_since(seq, "IPv6: addrconf: prefix option has invalid lifetime"), 1);
  EXPECT_TRUE(find(dev, "2001:db8:1::211:22ff:fe33:4455") == nullptr);
  EXPECT_EQ(prefixes.drain(), 0);
  advertise(dev, "2001:db8:1::", 86400, 14400);
  inet6_address *ifp = find(dev, "2001:db8:1::211:22ff:fe33:4455");
  ASSERT_TRUE(ifp);
  {
    EXPECT_EQ(prefixes.drain(), 1);
    // The message is a 16-byte netlink header, a 12-byte prefix header from offset 16, then two
    // attributes, each with a 4-byte head: the prefix at 28 (4 + 16) and the lifetimes at 48 (4 +
    // 8), 60 bytes in all. Fields are copied out because the byte buffer promises no alignment.
    const u8 *m = prefixes.last;
    u32 len, ifindex, lifetimes[2];
    u16 type;
    memcpy(&len, m, 4);
    memcpy(&type, m + 4, 2);
    memcpy(&ifindex, m + 20, 4);
    memcpy(lifetimes, m + 52, 8);
    EXPECT_EQ(prefixes.last_len, 60);
    EXPECT_EQ(len, 60u);
    EXPECT_EQ(type, 52);
    EXPECT_EQ(m[16], AF_INET6);           // family
    EXPECT_EQ(ifindex, (u32)dev->ifindex);
    EXPECT_EQ(m[24], 3);                  // the option's type
    EXPECT_EQ(m[25], 64);                 // prefix length
    EXPECT_EQ(m[26], 0x03);               // on-link and autonomous
    u16 attr[4];
    memcpy(attr, m + 28, 4);
    memcpy(attr + 2, m + 48, 4);
    EXPECT_EQ(attr[0], 20);               // attribute 1: the prefix
    EXPECT_EQ(attr[1], 1);
    in6_addr pfx;
    memcpy(&pfx, m + 32, 16);
    in6_addr want = parse6("2001:db8:1::");
    EXPECT_TRUE(ipv6_addr_equal(&pfx, &want));
    EXPECT_EQ(attr[2], 12);               // attribute 2: the lifetimes as received
    EXPECT_EQ(attr[3], 2);
    // Preferred comes first, then valid, both already in host byte order.
    EXPECT_EQ(lifetimes[0], 14400u);
    EXPECT_EQ(lifetimes[1], 86400u);
  }
  EXPECT_TRUE(ifp->flags & IFA_F_MANAGETEMPADDR);
  EXPECT_EQ(ifp->valid_lft, 86400u);
  EXPECT_EQ(ifp->prefered_lft, 14400u);
  // Refreshes: 600 with 86000 s left keeps two hours; with 1000 s left,
  // those 1000; valid 0 keeps min(remaining, 7200); preferred follows.
  struct {
    u32 age, valid, prefered, want_valid;
  } refresh[] = {{400, 600, 300, 7200}, {6200, 600, 300, 1000}, {0, 0, 0, 1000}};
  // The rows build on one another. Row one leaves 7200 s, of which row two's age of 6200 leaves
  // 1000, and row three starts from that 1000. Reordering them changes the expected values.
  for (auto &r : refresh) {
    // Moving the time stamp back makes the address look that old without waiting.
    ifp->tstamp = jiffies - (unsigned long)r.age * HZ;
    advertise(dev, "2001:db8:1::", r.valid, r.prefered);
    EXPECT_EQ(ifp->valid_lft, r.want_valid);
    EXPECT_EQ(ifp->prefered_lft, r.prefered);
    EXPECT_EQ(prefixes.drain(), 1);
  }
  // An on-link prefix without autoconfiguration is told too.
  advertise(dev, "2001:db8:50::", 86400, 14400, 64, 0x80);
  EXPECT_EQ(prefixes.drain(), 1);
  // The on-link bit alone; the autonomous bit is missing because the option carried 0x80 and not
  // 0xC0.
  EXPECT_EQ(prefixes.last[26], 0x01);
  int count = inet6_device_addr_count(idev);
  // A /56 and a full device make no address and no message.
  advertise(dev, "2001:db8:100::", 86400, 14400, 56);
  EXPECT_EQ(inet6_device_addr_count(idev), count);
  EXPECT_EQ(prefixes.drain(), 0);
  {
    in6_addr p56 = parse6("2001:db8:100::");
    // The fourth argument lists flags the route must have, the fifth those it must not have. A
    // route found carries a reference, released below.
    ip6_dst *rt = prefix_route_find(&p56, 56, dev, RTF_ADDRCONF | RTF_PREFIX_RT, RTF_GATEWAY | RTF_DEFAULT);
    EXPECT_TRUE(rt != nullptr);  // the route is still made
    if (rt) dst_release(&rt->dst);
  }
  // Setting the limit to the present number makes the device count as full. It goes back to 16
  // afterwards, as the token step needs room for one more address.
  idev->cnf.max_addresses = count;
  advertise(dev, "2001:db8:2::", 86400, 14400);
  EXPECT_EQ(inet6_device_addr_count(idev), count);
  EXPECT_TRUE(find(dev, "2001:db8:2::211:22ff:fe33:4455") == nullptr);
  EXPECT_EQ(prefixes.drain(), 0);
  idev->cnf.max_addresses = 16;
  // A token replaces the identifier.
  idev->token = parse6("::42");
  advertise(dev, "2001:db8:4::", 86400, 14400);
  inet6_address *tok = find(dev, "2001:db8:4::42");
  EXPECT_TRUE(tok && tok->tokenized);
  if (tok) in6_ifa_put(tok);
  idev->token = in6_addr{};
  in6_ifa_put(ifp);
  test_netdev_destroy(dev);
}

SELFTEST(addrconf, temporary_addresses) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = mac_dev("ac_t%d", 0x66);
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  inet6_device *idev = __in6_dev_get(dev);
  // The redraw period with the defaults (the timer may run a little late
  // by its automatic slack).
  long period = (long)(idev->regen_timer.expires - jiffies);
  EXPECT_TRUE(timer_pending(&idev->regen_timer));
  // 8579700 ticks at 100 a second are 85797 s, three less than the 85800 s preferred lifetime
  // checked below. The lower bound allows 200 ticks for the time since the timer was set, the
  // upper one 1/256 of the period for slack.
  EXPECT_TRUE(period > 8579700 - 200 && period <= 8579700 + 8579700 / 256 + 1);
  // Bit 0x02 stays clear because a random identifier must not claim to be globally unique.
  EXPECT_EQ(idev->rndid[0] & 0x02, 0);
  // Has to be set before the prefix arrives, since the temporary address is made while the option
  // is handled.
  idev->cnf.use_tempaddr = 2;
  advertise(dev, "2001:db8:3::", 8 * 86400, 2 * 86400);
  inet6_address *pub = find(dev, "2001:db8:3::211:22ff:fe33:4466");
  ASSERT_TRUE(pub);
  inet6_address *tmp = nullptr;
  {
    bh_guard g;
    inet6_address *ifa;
    list_for_each_entry (ifa, &idev->tempaddr_list, tmp_list) {
      // A temporary address points back to the public one it was made for, which tells it from
      // others on the list. No reference is taken for tmp.
      if (ifa->ifpub == pub) tmp = ifa;
    }
  }
  ASSERT_TRUE(tmp);
  // Eight days were advertised, but a temporary address is held to seven days, 604800 s. Its
  // preferred time is one day less 600 s, although the prefix offered two.
  EXPECT_EQ(tmp->valid_lft, 604800u);
  EXPECT_EQ(tmp->prefered_lft, 86400u - 600);
  EXPECT_EQ(tmp->addr.s6_addr[8] & 0x02, 0);
  EXPECT_TRUE(ipv6_prefix_equal(&tmp->addr, &pub->addr, 64));
  // Usable, the temporary address is the preferred source.
  {
    bh_guard g;
    tmp->flags &= ~IFA_F_TENTATIVE;
    pub->flags &= ~IFA_F_TENTATIVE;
  }
  in6_addr d = parse6("2001:db8:77::1"), out;
  EXPECT_EQ(ipv6_dev_get_saddr(&init_net, nullptr, &d, 0, &out), 0);
  EXPECT_TRUE(ipv6_addr_equal(&out, &tmp->addr));
  // Regeneration failures turn temporary addresses off.
  u64 seq = log_seq_now();
  // With the retry count already at its limit the next attempt has to give up, and it switches the
  // feature off for the whole device (-1), not just for this address.
  pub->regen_count = idev->cnf.regen_max_retry;
  EXPECT_EQ(ipv6_create_tempaddr(pub, nullptr), -1);
  EXPECT_EQ(logged_since(seq, "ipv6_create_tempaddr: regeneration time exceeded - disabled temporary address support"), 1);
  EXPECT_EQ(idev->cnf.use_tempaddr, -1);
  // Too short a preferred lifetime leaves the redraw timer off.
  idev->cnf.temp_prefered_lft = 5;
  seq = log_seq_now();
  // A pending timer holds a reference to the device state. If the cancellation really stopped it,
  // that reference is dropped here; if the timer had already fired, its function does so.
  if (del_timer(&idev->regen_timer)) in6_dev_put(idev);
  // The timer function is called directly below and drops a reference when it finishes, so one has
  // to be taken for it first.
  in6_dev_hold(idev);
  ipv6_regen_rndid((unsigned long)idev);
  EXPECT_FALSE(timer_pending(&idev->regen_timer));
  // The text stops at "ac_t" because the number in the device name varies.
  EXPECT_EQ(logged_since(seq, "IPv6: ipv6_regen_rndid: too short regeneration interval; timer disabled for ac_t"), 1);
  in6_ifa_put(pub);
  test_netdev_destroy(dev);
}

SELFTEST(addrconf, lifetimes_age_at_their_moment) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = reg_dev("ac_l%d");
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  in6_addr a = parse6("2001:db8:9::1");
  {
    rtnl_guard lock;
    // Preferred 2 s, then valid 3 s. Without a probe the address is usable at once, so the sleeps
    // below measure its lifetimes alone.
    EXPECT_EQ(inet6_address_configure(&init_net, dev->ifindex, &a, nullptr, 64, IFA_F_NODAD, 2, 3), 0);
  }
  inet6_address *ifp = inet6_address_find(&init_net, &a, dev, 1);
  ASSERT_TRUE(ifp);
  EXPECT_EQ(ifp->flags & IFA_F_DEPRECATED, 0u);
  // 2.4 s lies between the two limits: deprecated by now, but still alive. The second sleep brings
  // the total to 3.4 s, past the valid lifetime.
  msleep(2400);
  EXPECT_TRUE(ifp->flags & IFA_F_DEPRECATED);
  EXPECT_EQ(ifp->state != INET6_IFADDR_STATE_DEAD, true);
  msleep(1000);
  // The record can still be read after its removal because the lookup's reference keeps it.
  EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_DEAD);
  in6_ifa_put(ifp);
  // Configuration errors.
  {
  rtnl_guard lock;
  // In turn: a prefix longer than 128 bits, a valid lifetime of zero, preferred 100 above valid
  // 50, and temporary addresses asked for on a /48 where a /64 is needed. Then an interface index
  // that does not exist, and the removal of an address that has already expired.
  EXPECT_EQ(inet6_address_configure(&init_net, dev->ifindex, &a, nullptr, 129, 0, ~0u, ~0u), -EINVAL);
  EXPECT_EQ(inet6_address_configure(&init_net, dev->ifindex, &a, nullptr, 64, 0, 0, 0), -EINVAL);
  EXPECT_EQ(inet6_address_configure(&init_net, dev->ifindex, &a, nullptr, 64, 0, 100, 50), -EINVAL);
  EXPECT_EQ(inet6_address_configure(&init_net, dev->ifindex, &a, nullptr, 48, IFA_F_MANAGETEMPADDR, ~0u, ~0u), -EINVAL);
  EXPECT_EQ(inet6_address_configure(&init_net, 0x7ffffff0, &a, nullptr, 64, 0, ~0u, ~0u), -ENODEV);
  EXPECT_EQ(inet6_address_unconfigure(&init_net, dev->ifindex, 0, &a, 64), -EADDRNOTAVAIL);
  }
  test_netdev_destroy(dev);
}

// ---------------------------------------------------------------------------
// SIT devices: IPv4-derived addresses, ISATAP and the tunnel request.

namespace {

ip_tunnel_parm seen_parm;
int sit_ioctl_calls;
net_device *sit_made;

// Stands in for a tunnel driver. It keeps a copy of the parameter block it was given and writes
// the name of sit_made back into it, which is how the caller learns which device to open. sit_made
// must therefore be set before a request is made.
int sit_do_ioctl(net_device *, void *ifr, int cmd) {
  sit_ioctl_calls++;
  if (cmd != 0x89F1) return -EINVAL;
  memcpy(&seen_parm, ifr, sizeof(seen_parm));
  memcpy(((ip_tunnel_parm *)ifr)->name, sit_made->name, IFNAMSIZ);
  return 0;
}

net_device_ops sit_ops;

net_device *sit_dev(const char *name, u32 flags, u32 priv, const u8 v4[4]) {
  net_device *dev = test_netdev_alloc(name);
  if (!dev) return nullptr;
  // One table is shared by all devices made here. Filling it again for the next device writes the
  // same contents, so those already registered are not disturbed.
  sit_ops = test_netdev_ops;
  sit_ops.ndo_do_ioctl = sit_do_ioctl;
  dev->netdev_ops = &sit_ops;
  dev->type = 776;
  dev->addr_len = 4;
  dev->flags = (dev->flags & ~IFF_MULTICAST) | flags;
  dev->priv_flags |= priv;
  // The hardware address of such a device is its four-byte IPv4 address, from which the IPv6
  // address is built when it comes up.
  memcpy(dev->dev_addr, v4, 4);
  rtnl_guard lock;
  if (register_netdevice(dev) || dev_open(dev)) return nullptr;
  return dev;
}

}  // namespace

SELFTEST(addrconf, sit_devices) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  const u8 v4[4] = {192, 0, 2, 1};
  net_device *d = sit_dev("ac_sit%d", 0, 0, v4);
  ASSERT_TRUE(d && __in6_dev_get(d));
  inet6_address *ifp = find(d, "::192.0.2.1");
  ASSERT_TRUE(ifp);
  EXPECT_EQ(ifp->prefix_len, 96u);
  EXPECT_EQ(ifp->scope, 0x80);
  EXPECT_EQ(ifp->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE), IFA_F_PERMANENT);
  in6_ifa_put(ifp);
  net_device *p = sit_dev("ac_sip%d", IFF_POINTOPOINT, 0, v4);
  ASSERT_TRUE(p && __in6_dev_get(p));
  ifp = find(p, "fe80::c000:201");
  EXPECT_TRUE(ifp && ifp->prefix_len == 64 && ifp->scope == IFA_LINK);
  if (ifp) in6_ifa_put(ifp);
  u64 seq = log_seq_now();
  const u8 v4i[4] = {8, 8, 8, 8};
  net_device *i = sit_dev("ac_isa%d", 0, 0x80, v4i);
  ASSERT_TRUE(i && __in6_dev_get(i));
  // Searched for in two pieces, since the number in the device name between them is not known
  // beforehand.
  EXPECT_EQ(logged_since(seq, "IPv6: ac_isa"), 1);
  EXPECT_EQ(logged_since(seq, ": Disabled Multicast RS"), 1);
  EXPECT_EQ(__in6_dev_get(i)->cnf.router_solicitations, 0);
  ifp = find(i, "fe80::200:5efe:808:808");
  EXPECT_TRUE(ifp != nullptr);
  if (ifp) in6_ifa_put(ifp);
  // The tunnel request: the block the device's own ioctl receives, and the
  // device it names opened.
  sit_made = test_netdev_register("ac_tun%d", false);
  ASSERT_TRUE(sit_made);
  in6_ifreq req{};
  req.ifr6_addr = parse6("::198.51.100.7");
  req.ifr6_ifindex = d->ifindex;
  {
    rtnl_guard lock;
    EXPECT_EQ(addrconf_ioctl_set_dstaddr_request(&init_net, &req), 0);
    in6_ifreq bad = req;
    bad.ifr6_addr = parse6("2001:db8::1");
    // The destination has to contain an IPv4 address in the compatible form; a plain global
    // address is refused.
    EXPECT_EQ(addrconf_ioctl_set_dstaddr_request(&init_net, &bad), -EADDRNOTAVAIL);
    bad = req;
    bad.ifr6_ifindex = sit_made->ifindex;
    // sit_made exists but is an ordinary test device, so the request is refused as if there were
    // none.
    EXPECT_EQ(addrconf_ioctl_set_dstaddr_request(&init_net, &bad), -ENODEV);
  }
  EXPECT_EQ(seen_parm.iph.ihl_version, 0x45);
  EXPECT_EQ(seen_parm.iph.ttl, 64);
  EXPECT_EQ(seen_parm.iph.protocol, 41);
  EXPECT_EQ(be32_to_cpu(seen_parm.iph.daddr), 0xC6336407u);
  EXPECT_TRUE(sit_made->flags & IFF_UP);
  test_netdev_destroy(sit_made);
  test_netdev_destroy(i);
  test_netdev_destroy(p);
  test_netdev_destroy(d);
}

SELFTEST(addrconf, anycast_entries) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = reg_dev("ac_any%d");
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  inet6_device *idev = __in6_dev_get(dev);
  in6_addr a = parse6("2001:db8:aa::");
  {
    rtnl_guard lock;
    EXPECT_EQ(anycast_device_add(idev, &a), 0);
    // Adding the same address again raises the user count of the one entry to 2. Two removals are
    // then needed before it goes, and a third finds nothing.
    EXPECT_EQ(anycast_device_add(idev, &a), 0);
  }
  ASSERT_TRUE(idev->ac_list != nullptr);
  EXPECT_TRUE(idev->ac_list->aca_next == nullptr);
  EXPECT_EQ(idev->ac_list->aca_users, 2);
  EXPECT_TRUE(anycast_device_has(dev, &a));
  EXPECT_TRUE(anycast_address_check(&init_net, nullptr, &a));
  {
    rtnl_guard lock;
    EXPECT_EQ(anycast_device_remove(idev, &a), 0);
    EXPECT_TRUE(anycast_device_has(dev, &a));
    EXPECT_EQ(anycast_device_remove(idev, &a), 0);
    EXPECT_FALSE(anycast_device_has(dev, &a));
    EXPECT_EQ(anycast_device_remove(idev, &a), -ENOENT);
    // Put back so that the close below has an entry to keep.
    EXPECT_EQ(anycast_device_add(idev, &a), 0);
  }
  // Down keeps the entries; unregistering flushes them.
  {
    rtnl_guard lock;
    dev_close(dev);
  }
  EXPECT_TRUE(anycast_device_has(dev, &a));
  test_netdev_destroy(dev);
  EXPECT_FALSE(anycast_address_check(&init_net, nullptr, &a));
}

// A socket's membership outlives its device: unregistering removes the
// entry, and the socket's later leave still finds its record.
SELFTEST(addrconf, anycast_socket_after_unregister) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = reg_dev("ac_as%d");
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  // Gives the device a prefix that covers the anycast address joined below. The reference is put
  // at once; the address itself stays on the device.
  inet6_address *own = add_ready(dev, parse6("2001:db8:ab::1"));
  ASSERT_TRUE(!IS_ERR(own));
  in6_ifa_put(own);
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &so) == 0);
  struct {
    in6_addr addr;
    int ifindex;
  } m = {parse6("2001:db8:ab::55"), dev->ifindex};
  static_assert(sizeof(m) == 20);
  // Option 27 joins the anycast address on the given interface and 28 leaves it. The structure has
  // to be exactly the 16-byte address followed by the index.
  EXPECT_EQ(kernel_setsockopt(so, SOL_IPV6, 27, (char *)&m, sizeof m), 0);
  EXPECT_TRUE(anycast_device_has(dev, &m.addr));
  {
    rtnl_guard lock;
    dev_close(dev);
  }
  EXPECT_TRUE(anycast_device_has(dev, &m.addr));
  test_netdev_destroy(dev);
  EXPECT_FALSE(anycast_address_check(&init_net, nullptr, &m.addr));
  EXPECT_EQ(kernel_setsockopt(so, SOL_IPV6, 28, (char *)&m, sizeof m), 0);
  // The first leave removed the socket's record, so a second one finds none.
  EXPECT_EQ(kernel_setsockopt(so, SOL_IPV6, 28, (char *)&m, sizeof m), -ENOENT);
  sock_release(so);
}

SELFTEST(addrconf, prefix_route_cleanup_decision) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = reg_dev("ac_pc%d");
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  inet6_device *idev = __in6_dev_get(dev);
  inet6_address *a = add(dev, parse6("2001:db8:c::1"));
  ASSERT_TRUE(!IS_ERR(a));
  unsigned long expires;
  {
    bh_guard g;
    // The results are 0 to keep the route, 1 to delete it and 2 to let it expire; `expires` has a
    // meaning for 2 alone.
    EXPECT_EQ(prefix_route_cleanup_check(a, &expires), 1);  // alone: delete the route
  }
  inet6_address *b = nullptr;
  in6_addr other = parse6("2001:db8:c::2");
  {
    rtnl_guard lock;
    // The valid lifetime of 3000 s is passed before the preferred 1000 s; the route's end follows
    // the valid one.
    b = inet6_address_add(idev, &other, nullptr, 64, 0, 0, 3000, 1000);
  }
  ASSERT_TRUE(!IS_ERR(b));
  {
    bh_guard g;
    // A finite sharer: the route expires with it.
    EXPECT_EQ(prefix_route_cleanup_check(a, &expires), 2);
    EXPECT_EQ(expires, b->tstamp + 3000ul * HZ);
    b->flags |= IFA_F_PERMANENT;
    EXPECT_EQ(prefix_route_cleanup_check(a, &expires), 0);  // a permanent sharer keeps it
  }
  del(b);
  del(a);
  test_netdev_destroy(dev);
}

SELFTEST(addrconf, dad_conflicts) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = test_netdev_alloc("ac_c%d", false);
  ASSERT_TRUE(dev);
  const u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  memcpy(dev->dev_addr, mac, 6);
  memcpy(dev->perm_addr, mac, 6);
  {
    rtnl_guard lock;
    ASSERT_TRUE(register_netdevice(dev) == 0);
  }
  inet6_device *idev = __in6_dev_get(dev);
  ASSERT_TRUE(idev);
  // A conflict on the EUI-64 link-local address with accept_dad 2 turns
  // IPv6 off on the device.
  idev->cnf.accept_dad = 2;
  {
    rtnl_guard lock;
    // Opened in a second step, after accept_dad has been set, because opening the device starts
    // the probe of the link-local address.
    ASSERT_TRUE(dev_open(dev) == 0);
  }
  inet6_address *ll = find(dev, "fe80::ff:fe00:77");
  ASSERT_TRUE(ll);
  for (int i = 0; i < 300 && ll->state != INET6_IFADDR_STATE_DAD; i++) msleep(10);
  u64 seq = log_seq_now();
  // dad_conflict() uses up this reference; the one from find() is still needed to read the flags
  // below.
  in6_ifa_hold(ll);
  dad_conflict(ll);
  EXPECT_EQ(logged_since(seq, "IPv6 duplicate address fe80::ff:fe00:77 detected!"), 1);
  EXPECT_EQ(logged_since(seq, "IPv6 being disabled!"), 1);
  EXPECT_EQ(idev->cnf.disable_ipv6, 1);
  // Part of the failure handling runs from the workqueue, so the flags are checked after a short
  // wait.
  msleep(50);
  EXPECT_EQ(ll->flags & 0xff, 0xc8u);
  in6_ifa_put(ll);
  // No address can be added while IPv6 is off on the device, so it is allowed again before the
  // second half.
  idev->cnf.disable_ipv6 = 0;
  idev->cnf.accept_dad = 1;
  // A stable-privacy address is made again for each conflict, up to the
  // retry limit.
  idev->cnf.stable_secret.initialized = true;
  idev->cnf.stable_secret.secret = parse6("2001:db8::1");
  in6_addr a = parse6("2001:db8:d::");
  ASSERT_TRUE(ipv6_stable_address_make(&a, 0, idev) == 0);
  {
    rtnl_guard lock;
    inet6_address *ifp = inet6_address_add(idev, &a, nullptr, 64, 0, IFA_F_STABLE_PRIVACY | IFA_F_PERMANENT,
                                           INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    ASSERT_TRUE(!IS_ERR(ifp));
    dad_request(ifp);
    // The device keeps the address; the loop below looks it up again for itself.
    in6_ifa_put(ifp);
  }
  seq = log_seq_now();
  // Each round computes the address for its counter and expects to find it on the device. The
  // conflicts in rounds 0, 1 and 2 each make the next address before dad_conflict() returns, and
  // the one in round 3 reaches the limit. That gives three messages about a new address and one
  // about failure.
  for (int round = 0; round < 4; round++) {
    in6_addr cur = parse6("2001:db8:d::");
    ASSERT_TRUE(ipv6_stable_address_make(&cur, (u8)round, idev) == 0);
    inet6_address *ifp = inet6_address_find(&init_net, &cur, dev, 1);
    ASSERT_TRUE(ifp);
    EXPECT_EQ(ifp->stable_privacy_retry, round);
    for (int i = 0; i < 300 && ifp->state != INET6_IFADDR_STATE_DAD; i++) msleep(10);
    EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_DAD);
    dad_conflict(ifp);  // consumes the reference
  }
  EXPECT_EQ(logged_since(seq, ": generating new stable privacy address because of DAD conflict"), 3);
  EXPECT_EQ(logged_since(seq, ": privacy stable address generation failed because of DAD conflicts!"), 1);
  idev->cnf.stable_secret.initialized = false;
  test_netdev_destroy(dev);
}

// ---------------------------------------------------------------------------
// The settings' handlers never wait for the routing-netlink lock: a write
// that finds it busy asks for the system call to be restarted.

SELFTEST(addrconf, busy_lock_restarts_the_write) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  net_device *dev = reg_dev("ac_b%d");
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  inet6_device *idev = __in6_dev_get(dev);
  // The handlers copy their text as if from user space; the raised limit lets them accept the
  // kernel buffers used here.
  addr_limit_guard kernel_text(KERNEL_ADDR_LIMIT);
  struct {
    int *data;
    sysctl_handler handler;
    // True for the handler that writes its value before trying the lock. There the setting has
    // already changed when the call asks to be restarted, and the restart stores the same value
    // again.
    bool stored_before_the_lock;
  } cases[] = {
      {&idev->cnf.forwarding, conf_forwarding_handler, false},
      {&idev->cnf.disable_ipv6, conf_disable_handler, false},
      {&idev->cnf.ignore_routes_with_linkdown, conf_linkdown_handler, false},
      {&idev->cnf.proxy_ndp, conf_proxy_ndp_handler, true},
  };
  for (auto &c : cases) {
    sysctl_table row = {.procname = "test",
                        .data = c.data,
                        .maxlen = (int)sizeof(int),
                        .mode = 0644,
                        .child = nullptr,
                        .proc_handler = c.handler,
                        .poll = nullptr,
                        .extra1 = &idev->cnf,
                        .extra2 = idev};
    char text[4] = "1\n";
    size_t len = 2;
    loff_t pos = 0;
    EXPECT_EQ(*c.data, 0);
    {
      rtnl_guard lock;
      // The lock is held by this very thread, so a handler that waited for it would never return.
      EXPECT_EQ(c.handler(&row, 1, text, &len, &pos), -ERESTARTNOINTR);
    }
    // A restart is carried out on the signal path, so the handler marks a signal as pending. No
    // real signal exists, and recalculating clears the mark before the next step.
    EXPECT_TRUE(signal_pending(current));
    recalc_sigpending();
    EXPECT_FALSE(signal_pending(current));
    // The position must not move, or the restarted write would begin behind the text.
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(*c.data, c.stored_before_the_lock ? 1 : 0);
    // The restarted call finds the lock free.
    len = 2;
    pos = 0;
    EXPECT_TRUE(c.handler(&row, 1, text, &len, &pos) >= 0);
    EXPECT_EQ(*c.data, 1);
  }
  // The secret's handler takes the lock for reads as well.
  char secret[46] = {};
  sysctl_table row = {.procname = "stable_secret",
                      .data = secret,
                      .maxlen = (int)sizeof secret,
                      .mode = 0600,
                      .child = nullptr,
                      .proc_handler = conf_stable_secret_handler,
                      .poll = nullptr,
                      .extra1 = &idev->cnf,
                      .extra2 = idev};
  size_t len = sizeof secret;
  loff_t pos = 0;
  {
    rtnl_guard lock;
    EXPECT_EQ(conf_stable_secret_handler(&row, 0, secret, &len, &pos), -ERESTARTNOINTR);
  }
  EXPECT_TRUE(signal_pending(current));
  recalc_sigpending();
  // With the lock free the read gets as far as the value and reports -EIO, because no secret has
  // been set.
  EXPECT_EQ(conf_stable_secret_handler(&row, 0, secret, &len, &pos), -EIO);  // free: unset
  {
    rtnl_guard lock;
    // The loop left this setting at 1.
    idev->cnf.disable_ipv6 = 0;
  }
  test_netdev_destroy(dev);
}

// ---------------------------------------------------------------------------
// Duplicate address detection and aging run on the one "ipv6_addrconf"
// workqueue: while an item of the test's own holds it, neither moves.

namespace {

struct wq_blocker {
  work_item item;
  completion started, release;
};
wq_blocker blocker;

// Reports that it has started and then sleeps inside the workqueue until released. As the queue
// runs one item at a time, everything queued later waits behind it.
void blocker_fn(work_item *w) {
  wq_blocker *b = container_of(w, wq_blocker, item);
  complete(&b->started);
  wait_for_completion(&b->release);
}

}  // namespace

SELFTEST(addrconf, work_runs_on_its_workqueue) {
  if (!addrconf_wq) SELFTEST_SKIP("IPv6 is disabled at boot");
  EXPECT_STREQ(addrconf_wq->name, "ipv6_addrconf");
  EXPECT_EQ(addrconf_wq->max_active, 1);
  // The workqueue has a rescuer thread of its own, recognised by carrying the queue's name.
  EXPECT_TRUE(addrconf_wq->rescue_worker && !strcmp(addrconf_wq->rescue_worker->task->comm, "ipv6_addrconf"));
  net_device *dev = reg_dev("ac_w%d", true);
  ASSERT_TRUE(dev && __in6_dev_get(dev));
  in6_addr probed = parse6("2001:db8:e::1"), aging = parse6("2001:db8:e::2");
  init_completion(&blocker.started);
  init_completion(&blocker.release);
  INIT_WORK(&blocker.item, blocker_fn);
  ASSERT_TRUE(queue_work(addrconf_wq, &blocker.item));
  // Queuing alone is not enough: the blocker has to be running before the addresses are
  // configured, or their work could get in first.
  wait_for_completion(&blocker.started);
  {
    rtnl_guard lock;
    // The first address goes through detection and should stay tentative; the second skips it and
    // has a lifetime of one second, so it should expire. Together they cover both kinds of work on
    // the queue.
    EXPECT_EQ(inet6_address_configure(&init_net, dev->ifindex, &probed, nullptr, 64, 0, ~0u, ~0u), 0);
    EXPECT_EQ(inet6_address_configure(&init_net, dev->ifindex, &aging, nullptr, 64, IFA_F_NODAD, 1, 1), 0);
  }
  inet6_address *p = inet6_address_find(&init_net, &probed, dev, 1);
  inet6_address *a = inet6_address_find(&init_net, &aging, dev, 1);
  ASSERT_TRUE(p && a);
  // Queued behind the blocker on that workqueue's pool link.
  EXPECT_TRUE(delayed_work_pending(&p->dad_work));
  pool_workqueue *link = get_work_pwq(&p->dad_work.item);
  EXPECT_TRUE(link && link->target_wq == addrconf_wq);
  // Well past the probe's second and the lifetime's end.
  msleep(3000);
  EXPECT_TRUE(p->flags & IFA_F_TENTATIVE);
  // Its one second ended long ago, but the work that removes it cannot run, so the record is still
  // alive.
  EXPECT_NE(a->state, INET6_IFADDR_STATE_DEAD);
  complete(&blocker.release);
  flush_workqueue(addrconf_wq);
  // Leaves time for the steps that are queued with a delay, such as the end of the probe's second,
  // after the held-up items have run.
  msleep(2000);
  EXPECT_EQ(p->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), 0u);
  EXPECT_EQ(a->state, INET6_IFADDR_STATE_DEAD);
  in6_ifa_put(p);
  in6_ifa_put(a);
  test_netdev_destroy(dev);
}
