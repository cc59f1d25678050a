// ARP on Ethernet test devices with addresses: requests answered for this
// host's addresses (and ignored by arp_ignore, for loopback targets),
// duplicate-address probes, learning and its lock time, arp_accept,
// delayed and immediate proxy replies, resolution of an output packet with
// its queued packet sent once the reply comes, the table ioctls and
// /proc/net/arp.
#include <veska/arp.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/neighbour.h>
#include <veska/net.h>
#include <veska/read_write.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "ipv4_test_net.h"
#include "sysfs_mount.h"
#include "tick_wait.h"
#include "vfs_test.h"

namespace {

const u8 peer_mac[6] = {0x02, 0xaa, 0, 0, 0, 0x02};
const u8 other_mac[6] = {0x02, 0xbb, 0, 0, 0, 0x03};

be32 A(const char *s) { return in_aton(s); }

int rx(net_device *dev, skbuff *skb) { return arp_receive(skb, dev, nullptr, dev); }

neighbour *entry(net_device *dev, const char *ip) {
  be32 k = A(ip);
  return neigh_lookup(&arp_tbl, &k, dev);
}

void set_conf(net_device *dev, int i, int v) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (in_dev) ipv4_devconf_set(in_dev, i, v);
}

// Drops a learned entry so the next case starts clean.
void forget(net_device *dev, const char *ip) {
  if (neighbour *n = entry(dev, ip)) {
    (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
  }
}

}  // namespace

SELFTEST(arp, requests_for_local_addresses_are_answered_and_their_sender_learned) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("arpa%d", 1, "10.231.1.1", 24), b("arpb%d", 2, "10.231.9.1", 24);
  ASSERT_TRUE(a.dev && b.dev);
  a.clear();
  EXPECT_EQ(rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.1.1"),
                                      PACKET_BROADCAST)),
            0);
  ASSERT_TRUE(a.sent() == 1);
  arp_view v;
  ASSERT_TRUE(arp_frame(a.frame(0), &v));
  EXPECT_EQ(v.op, ARPOP_REPLY);
  EXPECT_EQ(memcmp(v.sha, a.dev->dev_addr, 6), 0);
  EXPECT_EQ(v.sip.raw, A("10.231.1.1").raw);
  EXPECT_EQ(memcmp(v.tha, peer_mac, 6), 0);
  EXPECT_EQ(v.tip.raw, A("10.231.1.2").raw);
  EXPECT_EQ(memcmp(a.frame(0)->data, peer_mac, 6), 0);  // unicast to the asker
  neighbour *n = entry(a.dev, "10.231.1.2");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->nud_state, NUD_STALE);
  EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);
  neigh_release(n);

  // An address of another device: answered by default, not with arp_ignore 1.
  a.clear();
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.9.1"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 1);
  set_conf(a.dev, IPV4_DEVCONF_ARP_IGNORE, 1);
  a.clear();
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.9.1"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 0);
  // ... but its own address still is.
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.1.1"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 1);
  set_conf(a.dev, IPV4_DEVCONF_ARP_IGNORE, 8);  // never
  a.clear();
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.1.1"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 0);
  set_conf(a.dev, IPV4_DEVCONF_ARP_IGNORE, 0);

  // Loopback targets are not answered without route_localnet; multicast never.
  a.clear();
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("127.0.0.1"),
                                  PACKET_BROADCAST));
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("224.0.0.1"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 0);
  forget(a.dev, "10.231.1.2");
}

SELFTEST(arp, duplicate_address_probe_gets_a_reply_to_address_zero) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("arpa%d", 1, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  a.clear();
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, be32{0}, nullptr, A("10.231.1.1"),
                                  PACKET_BROADCAST));
  ASSERT_TRUE(a.sent() == 1);
  arp_view v;
  ASSERT_TRUE(arp_frame(a.frame(0), &v));
  EXPECT_EQ(v.op, ARPOP_REPLY);
  EXPECT_EQ(v.tip.raw, 0u);
  EXPECT_EQ(v.sip.raw, A("10.231.1.1").raw);
  EXPECT_EQ(memcmp(v.tha, peer_mac, 6), 0);
  // A probe for someone else's address stays unanswered and teaches nothing.
  a.clear();
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, be32{0}, nullptr, A("10.231.1.77"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 0);
}

SELFTEST(arp, unsolicited_replies_need_arp_accept_and_the_first_reply_wins_within_locktime) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("arpa%d", 1, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REPLY, peer_mac, A("10.231.1.5"), a.dev->dev_addr, A("10.231.1.1"),
                                  PACKET_HOST));
  neighbour *n = entry(a.dev, "10.231.1.5");
  EXPECT_TRUE(n == nullptr);
  if (n) neigh_release(n);

  set_conf(a.dev, IPV4_DEVCONF_ARP_ACCEPT, 1);
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REPLY, peer_mac, A("10.231.1.5"), a.dev->dev_addr, A("10.231.1.1"),
                                  PACKET_HOST));
  n = entry(a.dev, "10.231.1.5");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);
  // A second reply within the lock time does not replace the address.
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REPLY, other_mac, A("10.231.1.5"), a.dev->dev_addr, A("10.231.1.1"),
                                  PACKET_HOST));
  EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);
  // A gratuitous request overrides at once.
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, other_mac, A("10.231.1.5"), nullptr, A("10.231.1.5"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(memcmp(n->ha, other_mac, 6), 0);
  EXPECT_EQ(n->nud_state, NUD_STALE);
  neigh_release(n);
  forget(a.dev, "10.231.1.5");
  set_conf(a.dev, IPV4_DEVCONF_ARP_ACCEPT, 0);
}

SELFTEST(arp, proxy_replies_wait_for_proxy_delay_unless_addressed_to_this_host) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("arpa%d", 1, "10.231.1.1", 24), b("arpb%d", 2, "10.231.2.1", 24);
  ASSERT_TRUE(a.dev && b.dev);
  set_conf(a.dev, IPV4_DEVCONF_FORWARDING, 1);
  set_conf(b.dev, IPV4_DEVCONF_FORWARDING, 1);
  ip_route_flush_cache(&init_net);
  a.clear();
  // Without proxy_arp an address behind b is not answered on a.
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.2.2"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 0);
  set_conf(a.dev, IPV4_DEVCONF_PROXY_ARP, 1);
  u32 queued = skb_queue_len(&arp_tbl.proxy_queue);
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.2.2"),
                                  PACKET_BROADCAST));
  EXPECT_EQ(a.sent(), 0);
  EXPECT_EQ(skb_queue_len(&arp_tbl.proxy_queue), queued + 1);
  // Addressed to this host's own hardware address: answered at once.
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REQUEST, peer_mac, A("10.231.1.2"), nullptr, A("10.231.2.2"),
                                  PACKET_HOST));
  ASSERT_TRUE(a.sent() == 1);
  arp_view v;
  ASSERT_TRUE(arp_frame(a.frame(0), &v));
  EXPECT_EQ(v.op, ARPOP_REPLY);
  EXPECT_EQ(v.sip.raw, A("10.231.2.2").raw);
  EXPECT_EQ(memcmp(v.sha, a.dev->dev_addr, 6), 0);
  // The queued one is answered when its delay (at most 0.8 s) ran out.
  bool answered = selftest_idle_until([&] { return a.sent() == 2; }, 100);
  local_irq_enable();
  EXPECT_TRUE(answered);
  EXPECT_EQ(skb_queue_len(&arp_tbl.proxy_queue), queued);
  set_conf(a.dev, IPV4_DEVCONF_PROXY_ARP, 0);
  set_conf(a.dev, IPV4_DEVCONF_FORWARDING, 0);
  set_conf(b.dev, IPV4_DEVCONF_FORWARDING, 0);
  forget(a.dev, "10.231.1.2");
}

SELFTEST(arp, an_output_packet_resolves_its_next_hop_and_goes_out_with_the_answer) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("arpa%d", 1, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  flow4 fl4 = {};
  fl4.daddr = A("10.231.1.9");
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
  EXPECT_EQ(rt->dst.dev, a.dev);
  a.clear();
  for (int i = 0; i < 2; i++) {
    skbuff *skb = ipv4_test_packet(fl4.saddr, fl4.daddr, 100, 0, 64);
    ASSERT_TRUE(skb);
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
  }
  // One broadcast request; both packets wait in the entry.
  ASSERT_TRUE(a.sent() == 1);
  arp_view v;
  ASSERT_TRUE(arp_frame(a.frame(0), &v));
  EXPECT_EQ(v.op, ARPOP_REQUEST);
  EXPECT_EQ(v.sip.raw, A("10.231.1.1").raw);
  EXPECT_EQ(v.tip.raw, A("10.231.1.9").raw);
  static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(memcmp(a.frame(0)->data, bcast, 6), 0);

  a.clear();
  (void)rx(a.dev, arp_test_packet(a.dev, ARPOP_REPLY, peer_mac, A("10.231.1.9"), a.dev->dev_addr, A("10.231.1.1"),
                                  PACKET_HOST));
  ASSERT_TRUE(a.sent() == 2);
  for (int i = 0; i < 2; i++) {
    const u8 *f = a.frame(i)->data;
    EXPECT_EQ(memcmp(f, peer_mac, 6), 0);
    EXPECT_EQ(memcmp(f + 6, a.dev->dev_addr, 6), 0);
    EXPECT_EQ(f[12] << 8 | f[13], 0x0800);
    EXPECT_TRUE(ipv4_header_ok((const iphdr *)(f + 14)));
    EXPECT_EQ(a.frame(i)->len, 114u);
  }
  // Now connected: the cached header is copied in front of the next packet.
  a.clear();
  skbuff *skb = ipv4_test_packet(fl4.saddr, fl4.daddr, 60, 0, 64);
  ASSERT_TRUE(skb);
  skb_dst_set(skb, &rt->dst);  // takes over the lookup's reference
  EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
  ASSERT_TRUE(a.sent() == 1);
  EXPECT_EQ(memcmp(a.frame(0)->data, peer_mac, 6), 0);
  EXPECT_EQ(a.frame(0)->len, 74u);
  forget(a.dev, "10.231.1.9");
}

SELFTEST(arp, table_ioctls_and_proc_listing) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ipv4_test_dev a("arpa%d", 1, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  arpreq r = {};
  r.arp_pa.sin_family = 2;
  r.arp_pa.sin_addr = A("10.231.1.44");
  r.arp_ha.sa_family = ARPHRD_ETHER;
  memcpy(r.arp_ha.sa_data, other_mac, 6);
  r.arp_flags = ATF_PERM;  // permanent implies completed
  strscpy(r.arp_dev, a.dev->name, sizeof(r.arp_dev));
  EXPECT_EQ(arp_ioctl_request(&init_net, SIOCSARP, U(&r)), 0);

  arpreq g = {};
  g.arp_pa.sin_family = 2;
  g.arp_pa.sin_addr = A("10.231.1.44");
  strscpy(g.arp_dev, a.dev->name, sizeof(g.arp_dev));
  EXPECT_EQ(arp_ioctl_request(&init_net, SIOCGARP, U(&g)), 0);
  EXPECT_EQ(g.arp_flags, ATF_PERM | ATF_COM);
  EXPECT_EQ(memcmp(g.arp_ha.sa_data, other_mac, 6), 0);
  EXPECT_EQ(g.arp_ha.sa_family, ARPHRD_ETHER);

  // The listing shows it with its flags and address.
  static char buf[2048];
  ASSERT_TRUE(procfs_mount_once() == 0);
  long fd = sys_open(U("/proc/net/arp"), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  long n = sys_read((unsigned)fd, U(buf), sizeof buf - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[n < 0 ? 0 : n] = 0;
  EXPECT_TRUE(strncmp(buf, "IP address       HW type     Flags       HW address            Mask     Device\n", 79) ==
              0);
  char line[128];
  snprintf(line, sizeof line, "10.231.1.44      0x1         0x6         02:bb:00:00:00:03     *        %s\n",
           a.dev->name);
  EXPECT_TRUE(strstr(buf, line) != nullptr);

  g.arp_pa.sin_addr = A("10.231.1.45");
  EXPECT_EQ(arp_ioctl_request(&init_net, SIOCGARP, U(&g)), -ENXIO);
  // Errors: wrong family, netmask without publish, unknown command.
  arpreq bad = r;
  bad.arp_pa.sin_family = AF_INET6;
  EXPECT_EQ(arp_ioctl_request(&init_net, SIOCSARP, U(&bad)), -EPFNOSUPPORT);
  bad = r;
  bad.arp_flags = ATF_NETMASK;
  EXPECT_EQ(arp_ioctl_request(&init_net, SIOCSARP, U(&bad)), -EINVAL);
  EXPECT_EQ(arp_ioctl_request(&init_net, 0x8956, U(&r)), -EINVAL);

  EXPECT_EQ(arp_ioctl_request(&init_net, SIOCDARP, U(&r)), 0);
  neighbour *e = entry(a.dev, "10.231.1.44");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nud_state, NUD_FAILED);
  neigh_release(e);
}
