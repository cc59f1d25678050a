// Socket memberships where programs cannot reach: the option memory every
// membership and source list is charged to, given back as soon as they are
// unlinked (they are freed only after a grace period), and a membership
// whose device went away before the socket did.
#include <veska/igmp.h>
#include <veska/igmp_sock.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "igmp_test.h"
#include "ipv4_test_net.h"

namespace {

int omem(const sock *sk) { return __atomic_load_n(&sk->sk_omem_alloc, __ATOMIC_RELAXED); }

// An include or exclude filter of n sources on the request's group.
int set_filter(sock *sk, be32 group, int ifindex, u32 mode, u32 n, const be32 *srcs) {
  alignas(4) u8 buf[sizeof(ip_msfilter) + 4 * 4];
  auto *msf = (ip_msfilter *)buf;
  msf->imsf_multiaddr = group;
  msf->imsf_interface = be32{};
  msf->imsf_fmode = mode;
  msf->imsf_numsrc = n;
  memcpy(msf->imsf_slist, srcs, 4 * n);
  return ip_mc_set_filter(sk, msf, ifindex);
}

}  // namespace

SELFTEST(igmp_sock, option_memory_and_a_vanished_device) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &so) == 0);
  sock *sk = so->sk;
  const int base = omem(sk);
  const be32 g = A("239.1.2.3"), srcs[3] = {A("10.231.1.2"), A("10.231.1.4"), A("10.231.1.6")};
  int gone_index;
  {
    ipv4_test_dev t("mcsock%d", 0x36, "10.231.7.1", 24);
    ASSERT_TRUE(t.dev);
    gone_index = t.dev->ifindex;
    in_device *d = __in_dev_get_rtnl(t.dev);
    {
      rtnl_guard r;
      lock_sock(sk);
      ip_mreqn m = {g, be32{}, t.dev->ifindex};
      EXPECT_EQ(ip_mc_join_group(sk, &m), 0);
      EXPECT_EQ(omem(sk), base + (int)sizeof(ip_mc_membership));
      EXPECT_EQ(set_filter(sk, g, t.dev->ifindex, MCAST_INCLUDE, 3, srcs), 0);
      EXPECT_EQ(omem(sk), base + (int)sizeof(ip_mc_membership) + ip_mc_source_list_size(3));
      // The list is replaced whole: a smaller filter is charged its own size.
      EXPECT_EQ(set_filter(sk, g, t.dev->ifindex, MCAST_INCLUDE, 1, srcs), 0);
      EXPECT_EQ(omem(sk), base + (int)sizeof(ip_mc_membership) + ip_mc_source_list_size(1));
      EXPECT_EQ(ip_mc_source_allowed(sk, g, srcs[0], t.dev->ifindex), 1);
      EXPECT_EQ(ip_mc_source_allowed(sk, g, srcs[1], t.dev->ifindex), 0);
      // A datagram that is not multicast is never filtered.
      EXPECT_EQ(ip_mc_source_allowed(sk, A("10.231.7.1"), srcs[1], t.dev->ifindex), 1);
      igmp_group *im = igmp_group_find(d, g);
      EXPECT_TRUE(im && im->sfcount[MCAST_INCLUDE] == 1 && im->sfcount[MCAST_EXCLUDE] == 0);
      // Leaving gives everything back at once.
      EXPECT_EQ(ip_mc_leave_group(sk, &m), 0);
      EXPECT_EQ(omem(sk), base);
      EXPECT_TRUE(igmp_group_find(d, g) == nullptr);
      // A second membership, on a device about to go.
      EXPECT_EQ(ip_mc_join_group(sk, &m), 0);
      EXPECT_EQ(set_filter(sk, g, t.dev->ifindex, MCAST_EXCLUDE, 2, srcs), 0);
      release_sock(sk);
    }
  }
  // The device and its groups are gone; the socket's membership names an
  // index nobody has. Leaving everything frees it without a device.
  EXPECT_TRUE(inetdev_by_index(&init_net, gone_index) == nullptr);
  EXPECT_TRUE(inet_sk(sk)->mc_list != nullptr);
  ip_mc_socket_leave_all(sk);
  EXPECT_TRUE(inet_sk(sk)->mc_list == nullptr);
  EXPECT_EQ(omem(sk), base);
  sock_release(so);
}
