// IPv6 multicast forwarding on test devices: copies to every listed
// interface with the hop limit lowered, the threshold of the hop limit,
// wrong-interface reports and their spacing, the unresolved queue's limits,
// upcall layout, resolution and expiry, and the daemon's options and
// counter ioctls on a raw ICMPv6 socket.
#include <veska/addrconf.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/mroute6.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

namespace {

in6_addr a6(u16 w0, u16 w1, u16 w6, u16 w7) {
  in6_addr a = {};
  a.s6_addr16[0] = cpu_to_be16(w0);
  a.s6_addr16[1] = cpu_to_be16(w1);
  a.s6_addr16[6] = cpu_to_be16(w6);
  a.s6_addr16[7] = cpu_to_be16(w7);
  return a;
}
constexpr in6_addr SRC = {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
constexpr in6_addr GRP = {{{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}}};

bool started() { return ip6mr_get_table(&init_net) != nullptr; }

// The table with a raw ICMPv6 socket as its daemon (by option 200) and the
// test devices; everything removed again at the end.
struct mr6_fixture {
  ip6mr_table *mrt = nullptr;
  socket *so = nullptr;
  net_device *dev[3] = {};
  bool ok = false;
  mr6_fixture() {
    mrt = ip6mr_get_table(&init_net);
    if (!mrt || mrt->mroute6_sk) return;
    if (sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &so)) return;
    int one = 1;
    if (kernel_setsockopt(so, SOL_IPV6, MRT6_INIT, (char *)&one, sizeof one)) return;
    for (auto &d : dev) {
      d = test_netdev_register("m6t%d", true);
      if (!d || !d->ip6_ptr) return;
    }
    ok = true;
  }
  ~mr6_fixture() {
    if (so) sock_release(so);  // closing the daemon's socket cleans the table
    for (auto *d : dev)
      if (d) test_netdev_destroy(d);
  }
  sock *sk() const { return so->sk; }
  int setopt(int name, const void *v, unsigned len) { return kernel_setsockopt(so, SOL_IPV6, name, (char *)v, len); }
  int mif(int slot, net_device *d, u8 flags = 0) {
    mif6ctl m = {};
    m.mif6c_mifi = (u16)slot;
    m.mif6c_flags = flags;
    m.mif6c_pifi = (u16)d->ifindex;
    return setopt(MRT6_ADD_MIF, &m, sizeof m);
  }
  int mfc(const in6_addr &s, const in6_addr &g, int parent, u32 ifset, int opt = MRT6_ADD_MFC) {
    mf6cctl m = {};
    m.mf6cc_origin.sin6_family = AF_INET6;
    m.mf6cc_origin.sin6_addr = s;
    m.mf6cc_mcastgrp.sin6_family = AF_INET6;
    m.mf6cc_mcastgrp.sin6_addr = g;
    m.mf6cc_parent = (u16)parent;
    m.mf6cc_ifset[0] = ifset;
    return setopt(opt, &m, sizeof m);
  }
  int upcalls() const { return (int)so->sk->sk_receive_queue.qlen; }
  skbuff *upcall() { return skb_dequeue(&so->sk->sk_receive_queue); }
  void drop_upcalls() {
    while (skbuff *u = upcall()) kfree_skb(u);
  }
};

// A UDP packet from src to grp received on dev.
skbuff *rx(net_device *dev, const in6_addr &src, const in6_addr &grp, u8 hop_limit) {
  skbuff *skb = alloc_skb(40 + 16 + 128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 96);
  u8 *d = skb_put(skb, 40 + 16);
  memset(d, 0x33, 56);
  auto *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(6u << 28);
  h->payload_len = cpu_to_be16(16);
  h->nexthdr = IPPROTO_UDP;
  h->hop_limit = hop_limit;
  h->saddr = src;
  h->daddr = grp;
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 40);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = dev;
  skb->packet_class = PACKET_MULTICAST;
  return skb;
}

// Frames dev sent to the group, and the hop limit of the last one.
int sent_to(net_device *dev, const in6_addr &grp, int *hop_limit = nullptr) {
  test_netdev_priv *p = test_priv(dev);
  int n = 0;
  for (int i = 0; i < p->nsent && i < 64; i++) {
    const ipv6hdr *h = ipv6_hdr(p->sent[i]);
    if (h->nexthdr != IPPROTO_UDP || !ipv6_addr_equal(&h->daddr, &grp)) continue;
    n++;
    if (hop_limit) *hop_limit = h->hop_limit;
  }
  return n;
}

}  // namespace

SELFTEST(ip6mr, copies_go_to_each_listed_interface_with_the_hop_limit_lowered) {
  if (!started()) SELFTEST_SKIP("IPv6 multicast routing is not started");
  mr6_fixture fx;
  if (!fx.mrt || fx.mrt->mroute6_sk != (fx.so ? fx.sk() : nullptr)) SELFTEST_SKIP("the table has a daemon");
  ASSERT_TRUE(fx.ok);
  // Slots 0 and 2 out, 1 in: parent 1 with bits 0 and 2.
  ASSERT_TRUE(fx.mif(0, fx.dev[0]) == 0 && fx.mif(1, fx.dev[1]) == 0 && fx.mif(2, fx.dev[2]) == 0);
  EXPECT_EQ(fx.mrt->maxvif, 3);
  ASSERT_TRUE(fx.mfc(SRC, GRP, 1, 0x5) == 0);
  mfc6_entry *c = ip6mr_cache_find(fx.mrt, &SRC, &GRP);
  ASSERT_TRUE(c != nullptr);
  EXPECT_TRUE(c->mfc_un.res.minvif == 0 && c->mfc_un.res.maxvif == 3);
  EXPECT_TRUE(c->mfc_un.res.ttls[0] == 1 && c->mfc_un.res.ttls[1] == 255 && c->mfc_un.res.ttls[2] == 1);

  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[1], SRC, GRP, 5)), 0);
  int hl0 = 0, hl2 = 0;
  EXPECT_EQ(sent_to(fx.dev[0], GRP, &hl0), 1);
  EXPECT_EQ(sent_to(fx.dev[2], GRP, &hl2), 1);
  EXPECT_EQ(sent_to(fx.dev[1], GRP), 0);
  EXPECT_TRUE(hl0 == 4 && hl2 == 4);
  // Hop limit 1 does not pass a threshold of 1: counted, sent nowhere.
  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[1], SRC, GRP, 1)), 0);
  EXPECT_EQ(sent_to(fx.dev[0], GRP) + sent_to(fx.dev[2], GRP), 2);
  EXPECT_EQ(c->mfc_un.res.pkt, 2u);
  EXPECT_EQ(c->mfc_un.res.bytes, 112u);
  EXPECT_EQ(fx.mrt->vif6_table[1].pkt_in, 2u);
  EXPECT_EQ(fx.mrt->vif6_table[0].pkt_out, 1u);
  EXPECT_EQ(fx.mrt->vif6_table[2].bytes_out, 56u);

  // The counter ioctls.
  sioc_mif_req6 vr = {};
  vr.mifi = 1;
  EXPECT_EQ(kernel_sock_ioctl(fx.so, SIOCGETMIFCNT_IN6, (unsigned long)&vr), 0);
  EXPECT_TRUE(vr.icount == 2 && vr.ibytes == 112 && vr.ocount == 0);
  vr.mifi = 3;
  EXPECT_EQ(kernel_sock_ioctl(fx.so, SIOCGETMIFCNT_IN6, (unsigned long)&vr), -EINVAL);
  sioc_sg_req6 sr = {};
  sr.src.sin6_addr = SRC;
  sr.grp.sin6_addr = GRP;
  EXPECT_EQ(kernel_sock_ioctl(fx.so, SIOCGETSGCNT_IN6, (unsigned long)&sr), 0);
  EXPECT_TRUE(sr.pktcnt == 2 && sr.bytecnt == 112 && sr.wrong_if == 0);
  sr.grp.sin6_addr = a6(0xff0e, 0, 9, 9);
  EXPECT_EQ(kernel_sock_ioctl(fx.so, SIOCGETSGCNT_IN6, (unsigned long)&sr), -EADDRNOTAVAIL);
  // A freed slot below the count.
  u16 slot = 1;
  EXPECT_EQ(fx.setopt(MRT6_DEL_MIF, &slot, sizeof slot), 0);
  EXPECT_EQ(fx.mrt->maxvif, 3);
  vr.mifi = 1;
  EXPECT_EQ(kernel_sock_ioctl(fx.so, SIOCGETMIFCNT_IN6, (unsigned long)&vr), -EADDRNOTAVAIL);
  EXPECT_EQ(fx.setopt(MRT6_DEL_MIF, &slot, sizeof slot), -EADDRNOTAVAIL);
  slot = 2;
  EXPECT_EQ(fx.setopt(MRT6_DEL_MIF, &slot, sizeof slot), 0);
  EXPECT_EQ(fx.mrt->maxvif, 1);
  // Deleting the entry, then again.
  EXPECT_EQ(fx.mfc(SRC, GRP, 1, 0, MRT6_DEL_MFC), 0);
  EXPECT_EQ(fx.mfc(SRC, GRP, 1, 0, MRT6_DEL_MFC), -ENOENT);
}

SELFTEST(ip6mr, wrong_interface_reports_are_spaced) {
  if (!started()) SELFTEST_SKIP("IPv6 multicast routing is not started");
  mr6_fixture fx;
  if (!fx.mrt || fx.mrt->mroute6_sk != (fx.so ? fx.sk() : nullptr)) SELFTEST_SKIP("the table has a daemon");
  ASSERT_TRUE(fx.ok);
  ASSERT_TRUE(fx.mif(0, fx.dev[0]) == 0 && fx.mif(1, fx.dev[1]) == 0);
  ASSERT_TRUE(fx.mfc(SRC, GRP, 0, 0x2) == 0);
  mfc6_entry *c = ip6mr_cache_find(fx.mrt, &SRC, &GRP);
  ASSERT_TRUE(c != nullptr);
  // Arriving on slot 1, which is an output: without assert only counted.
  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[1], SRC, GRP, 5)), 0);
  EXPECT_EQ(c->mfc_un.res.wrong_if, 1u);
  EXPECT_EQ(fx.upcalls(), 0);
  int one = 1;
  EXPECT_EQ(fx.setopt(MRT6_ASSERT, &one, 2), -EINVAL);
  EXPECT_EQ(fx.setopt(MRT6_ASSERT, &one, sizeof one), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[1], SRC, GRP, 5)), 0);
  EXPECT_EQ(c->mfc_un.res.wrong_if, 4u);
  ASSERT_TRUE(fx.upcalls() == 1);
  skbuff *u = fx.upcall();
  ASSERT_TRUE(u->len == sizeof(mrt6msg));
  const auto *m = (const mrt6msg *)u->data;
  EXPECT_TRUE(m->im6_mbz == 0 && m->im6_msgtype == MRT6MSG_WRONGMIF && m->im6_mif == 1);
  EXPECT_TRUE(ipv6_addr_equal(&m->im6_src, &SRC) && ipv6_addr_equal(&m->im6_dst, &GRP));
  kfree_skb(u);
  // 3 s after the last report another one goes out.
  c->mfc_un.res.last_assert = jiffies - MFC6_ASSERT_GAP - 1;
  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[1], SRC, GRP, 5)), 0);
  EXPECT_EQ(fx.upcalls(), 1);
  EXPECT_EQ(sent_to(fx.dev[0], GRP) + sent_to(fx.dev[1], GRP), 0);
  int v = 0, len = 8;
  EXPECT_EQ(kernel_getsockopt(fx.so, SOL_IPV6, MRT6_ASSERT, (char *)&v, &len), 0);
  EXPECT_TRUE(v == 1 && len == 4);
}

SELFTEST(ip6mr, unresolved_queue_limits_resolution_and_expiry) {
  if (!started()) SELFTEST_SKIP("IPv6 multicast routing is not started");
  mr6_fixture fx;
  if (!fx.mrt || fx.mrt->mroute6_sk != (fx.so ? fx.sk() : nullptr)) SELFTEST_SKIP("the table has a daemon");
  ASSERT_TRUE(fx.ok);
  ASSERT_TRUE(fx.mif(0, fx.dev[0]) == 0 && fx.mif(1, fx.dev[1]) == 0);
  // Not an interface: dropped without an upcall.
  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[2], SRC, GRP, 5)), -ENODEV);
  EXPECT_EQ(fx.upcalls(), 0);
  // One upcall, four packets queued, the fifth dropped.
  for (int i = 0; i < 4; i++) EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[0], SRC, GRP, 5)), 0);
  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[0], SRC, GRP, 5)), -ENOBUFS);
  ASSERT_TRUE(fx.upcalls() == 1);
  skbuff *u = fx.upcall();
  const auto *m = (const mrt6msg *)u->data;
  EXPECT_TRUE(u->len == 40 && m->im6_msgtype == MRT6MSG_NOCACHE && m->im6_mif == 0);
  EXPECT_TRUE(ipv6_addr_equal(&m->im6_src, &SRC) && ipv6_addr_equal(&m->im6_dst, &GRP));
  // The header copy sits before the message.
  EXPECT_TRUE(ipv6_addr_equal(&ipv6_hdr(u)->daddr, &GRP));
  kfree_skb(u);
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 1);
  // Nine more pairs fill the queue; the eleventh is refused without an upcall.
  for (u16 i = 1; i <= 9; i++) EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[0], SRC, a6(0xff0e, 0, 2, i), 5)), 0);
  EXPECT_EQ(fx.upcalls(), 9);
  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[0], SRC, a6(0xff0e, 0, 2, 10), 5)), -ENOBUFS);
  EXPECT_EQ(fx.upcalls(), 9);
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 10);
  fx.drop_upcalls();

  // The daemon's answer forwards what waited.
  ASSERT_TRUE(fx.mfc(SRC, GRP, 0, 0x2) == 0);
  int hl = 0;
  EXPECT_EQ(sent_to(fx.dev[1], GRP, &hl), 4);
  EXPECT_EQ(hl, 4);
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 9);
  EXPECT_EQ(ip6mr_packet_input(rx(fx.dev[0], SRC, GRP, 5)), 0);
  EXPECT_EQ(sent_to(fx.dev[1], GRP), 5);

  // Entries past their 10 s go at the next pass.
  {
    bh_guard g;
    mfc6_entry *c;
    list_for_each_entry (c, &fx.mrt->mfc6_unres_queue, list) c->mfc_un.unres.expires = jiffies - 1;
    ip6mr_unres_expire_pass(fx.mrt);
  }
  EXPECT_EQ(fx.mrt->cache_resolve_queue_len, 0);
  EXPECT_TRUE(list_empty(&fx.mrt->mfc6_unres_queue));
}

SELFTEST(ip6mr, option_rules) {
  if (!started()) SELFTEST_SKIP("IPv6 multicast routing is not started");
  mr6_fixture fx;
  if (!fx.mrt || fx.mrt->mroute6_sk != (fx.so ? fx.sk() : nullptr)) SELFTEST_SKIP("the table has a daemon");
  ASSERT_TRUE(fx.ok);
  int one = 1;
  // A second routing socket; a socket that is not raw ICMPv6.
  socket *other = nullptr, *udp = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &other) == 0);
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
  EXPECT_EQ(kernel_setsockopt(other, SOL_IPV6, MRT6_INIT, (char *)&one, sizeof one), -EADDRINUSE);
  EXPECT_EQ(kernel_setsockopt(udp, SOL_IPV6, MRT6_INIT, (char *)&one, sizeof one), -EOPNOTSUPP);
  EXPECT_EQ(fx.setopt(MRT6_INIT, &one, 2), -EINVAL);
  EXPECT_EQ(fx.mif(0, fx.dev[0], MIFF_REGISTER), -EINVAL);
  EXPECT_EQ(fx.mif(32, fx.dev[0]), -ENFILE);
  mif6ctl m = {};
  m.mif6c_pifi = 9999;
  EXPECT_EQ(fx.setopt(MRT6_ADD_MIF, &m, sizeof m), -EADDRNOTAVAIL);
  EXPECT_EQ(fx.setopt(MRT6_ADD_MIF, &m, sizeof m - 1), -EINVAL);
  EXPECT_EQ(fx.setopt(MRT6_PIM, &one, sizeof one), -ENOPROTOOPT);
  EXPECT_EQ(fx.mfc(SRC, GRP, 32, 1), -ENFILE);
  EXPECT_EQ(fx.mfc(SRC, a6(0x2001, 0xdb8, 0, 9), 0, 1), -EINVAL);
  int v = 0, len = 4;
  EXPECT_EQ(kernel_getsockopt(fx.so, SOL_IPV6, MRT6_VERSION, (char *)&v, &len), 0);
  EXPECT_EQ(v, 0x0305);
  len = -1;
  EXPECT_EQ(kernel_getsockopt(fx.so, SOL_IPV6, MRT6_VERSION, (char *)&v, &len), -EINVAL);
  EXPECT_EQ(kernel_getsockopt(fx.so, SOL_IPV6, MRT6_PIM, (char *)&v, &len), -ENOPROTOOPT);

  // Interfaces and entries from the other (privileged) socket are static and
  // outlive the daemon; the daemon's own go with it.
  const inet6_device_config *all = ipv6_devconf_all(&init_net);
  int fwd = all->mc_forwarding;
  ASSERT_TRUE(fx.mif(0, fx.dev[0]) == 0);
  EXPECT_EQ(fx.mif(0, fx.dev[1]), -EADDRINUSE);
  m.mif6c_mifi = 1;
  m.mif6c_pifi = (u16)fx.dev[1]->ifindex;
  ASSERT_TRUE(kernel_setsockopt(other, SOL_IPV6, MRT6_ADD_MIF, (char *)&m, sizeof m) == 0);
  EXPECT_EQ(__in6_dev_get(fx.dev[1])->cnf.mc_forwarding, 1);
  ASSERT_TRUE(fx.mfc(SRC, GRP, 0, 0x2) == 0);
  mf6cctl e = {};
  e.mf6cc_origin.sin6_addr = SRC;
  e.mf6cc_mcastgrp.sin6_addr = a6(0xff0e, 0, 3, 3);
  e.mf6cc_parent = 1;
  ASSERT_TRUE(kernel_setsockopt(other, SOL_IPV6, MRT6_ADD_MFC, (char *)&e, sizeof e) == 0);
  EXPECT_EQ(kernel_setsockopt(other, SOL_IPV6, MRT6_DONE, nullptr, 0), -EACCES);
  EXPECT_EQ(fx.setopt(MRT6_DONE, nullptr, 0), 0);
  EXPECT_TRUE(fx.mrt->mroute6_sk == nullptr);
  EXPECT_EQ(all->mc_forwarding, fwd - 1);
  EXPECT_TRUE(fx.mrt->vif6_table[0].dev == nullptr && fx.mrt->vif6_table[1].dev == fx.dev[1]);
  EXPECT_TRUE(fx.mrt->vif6_table[1].flags == MIFF_STATIC);
  EXPECT_TRUE(ip6mr_cache_find(fx.mrt, &SRC, &GRP) == nullptr);
  const in6_addr g3 = a6(0xff0e, 0, 3, 3);
  mfc6_entry *s = ip6mr_cache_find(fx.mrt, &SRC, &g3);
  EXPECT_TRUE(s != nullptr && (s->mfc_flags & MFC6_STATIC));
  // The static state goes when asked.
  EXPECT_EQ(kernel_setsockopt(other, SOL_IPV6, MRT6_DEL_MFC, (char *)&e, sizeof e), 0);
  u16 slot = 1;
  EXPECT_EQ(kernel_setsockopt(other, SOL_IPV6, MRT6_DEL_MIF, (char *)&slot, sizeof slot), 0);
  EXPECT_EQ(__in6_dev_get(fx.dev[1])->cnf.mc_forwarding, 0);
  EXPECT_EQ(fx.mrt->maxvif, 0);
  sock_release(udp);
  sock_release(other);
}

SELFTEST(ip6mr, a_device_going_frees_its_slot) {
  if (!started()) SELFTEST_SKIP("IPv6 multicast routing is not started");
  mr6_fixture fx;
  if (!fx.mrt || fx.mrt->mroute6_sk != (fx.so ? fx.sk() : nullptr)) SELFTEST_SKIP("the table has a daemon");
  ASSERT_TRUE(fx.ok);
  net_device *x = test_netdev_register("m6x%d", true);
  ASSERT_TRUE(x != nullptr);
  ASSERT_TRUE(fx.mif(0, fx.dev[0]) == 0 && fx.mif(4, x) == 0);
  EXPECT_EQ(fx.mrt->maxvif, 5);
  test_netdev_destroy(x);
  EXPECT_TRUE(fx.mrt->vif6_table[4].dev == nullptr && fx.mrt->vif6_table[0].dev == fx.dev[0]);
  EXPECT_EQ(fx.mrt->maxvif, 1);
}
