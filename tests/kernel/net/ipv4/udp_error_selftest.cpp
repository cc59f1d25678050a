// ICMP errors about datagrams a UDP socket sent, handed to UDP's error
// handler as ICMP does: a table of destination-unreachable codes against a
// connected socket (its error number and hardness), unconnected sockets
// with and without IP_RECVERR, fragmentation needed under "don't" and
// "want" discovery, and the other ICMP types.
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/udp.h>

#include "netdev_test_dev.h"

namespace {

be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

constexpr u16 LOCAL_PORT = 41000, PEER_PORT = 9;

// An ICMP message from 10.9.9.9 quoting a datagram this host sent from
// port 41000 to 10.9.9.9:9, with the data at the quoted header.
skbuff *icmp_about_sent(net_device *dev, u8 type, u8 code, u32 mtu = 0) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb->dev = dev;
  skb_reset_network_header(skb);
  iphdr *outer = (iphdr *)skb_put(skb, 20);
  *outer = iphdr{};
  outer->version_ihl = 0x45;
  outer->protocol = IPPROTO_ICMP;
  outer->saddr = ip(10, 9, 9, 9);
  outer->daddr = ip(10, 0, 0, 1);
  skb_set_transport_header(skb, 20);
  icmphdr *ih = (icmphdr *)skb_put(skb, 8);
  *ih = icmphdr{};
  ih->type = type;
  ih->code = code;
  ih->un.frag.mtu = cpu_to_be16((u16)mtu);
  iphdr *quoted = (iphdr *)skb_put(skb, 20);
  *quoted = iphdr{};
  quoted->version_ihl = 0x45;
  quoted->protocol = IPPROTO_UDP;
  quoted->saddr = ip(10, 0, 0, 1);
  quoted->daddr = ip(10, 9, 9, 9);
  udp_header *uh = (udp_header *)skb_put(skb, 8);
  uh->source = cpu_to_be16(LOCAL_PORT);
  uh->dest = cpu_to_be16(PEER_PORT);
  uh->len = cpu_to_be16(12);
  uh->check = be16{0};
  memcpy(skb_put(skb, 4), "data", 4);
  skb_pull(skb, 28);
  return skb;
}

struct udp_fixture {
  socket *so = nullptr;
  net_device *dev = nullptr;
  sock *sk() const { return so->sk; }
  bool make(bool connected) {
    dev = test_netdev_register("uet%d", true);
    if (!dev) return false;
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so)) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(LOCAL_PORT);
    if (kernel_bind(so, (sockaddr *)&a, sizeof a)) return false;
    if (connected) {
      // As datagram connect leaves it, without needing a route here.
      sk()->sk_daddr = ip(10, 9, 9, 9);
      sk()->sk_dport = cpu_to_be16(PEER_PORT);
      sk()->sk_state = TCP_ESTABLISHED;
    }
    return true;
  }
  int deliver(u8 type, u8 code, u32 info = 0) {
    skbuff *skb = icmp_about_sent(dev, type, code, info);
    if (!skb) return -ENOMEM;
    udp_v4_icmp_error(skb, info);
    kfree_skb(skb);
    int err = sk()->sk_err;
    sk()->sk_err = 0;
    return err;
  }
  ~udp_fixture() {
    if (so) {
      skb_queue_purge(&so->sk->sk_error_queue);
      sock_release(so);
    }
    if (dev) test_netdev_destroy(dev);
  }
};

}  // namespace

SELFTEST(udp_error, unreachable_codes_on_a_connected_socket) {
  if (!udp_table.hash) SELFTEST_SKIP("the IPv4 stack was not started");
  udp_fixture f;
  ASSERT_TRUE(f.make(true));
  for (u8 code = 0; code <= NR_ICMP_UNREACH; code++) {
    if (code == ICMP_FRAG_NEEDED) continue;
    int want = icmp_err_convert[code].fatal ? icmp_err_convert[code].errno_value : 0;
    int got = f.deliver(ICMP_DEST_UNREACH, code);
    if (got != want) selftest_fail(__st, __FILE__, __LINE__, "unreachable code", (u64)code, (u64)want);
  }
  // Beyond the table: host unreachable, a soft error, so nothing is set.
  EXPECT_EQ(f.deliver(ICMP_DEST_UNREACH, 16), 0);
  EXPECT_EQ(f.deliver(ICMP_PARAMETERPROB, 0), EPROTO);
  EXPECT_EQ(f.deliver(ICMP_SOURCE_QUENCH, 0), 0);
  EXPECT_EQ(f.deliver(ICMP_TIME_EXCEEDED, 0), 0);
  // Fragmentation needed: with "don't" only the route learns; otherwise
  // the datagram was too long.
  inet_sk(f.sk())->pmtudisc = IP_PMTUDISC_DONT;
  EXPECT_EQ(f.deliver(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1400), 0);
  inet_sk(f.sk())->pmtudisc = IP_PMTUDISC_WANT;
  EXPECT_EQ(f.deliver(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1400), EMSGSIZE);
  EXPECT_TRUE(skb_queue_empty(&f.sk()->sk_error_queue));
}

SELFTEST(udp_error, unconnected_sockets_and_the_error_queue) {
  if (!udp_table.hash) SELFTEST_SKIP("the IPv4 stack was not started");
  udp_fixture f;
  ASSERT_TRUE(f.make(false));
  // Without IP_RECVERR an unconnected socket is not told.
  EXPECT_EQ(f.deliver(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH), 0);
  EXPECT_TRUE(skb_queue_empty(&f.sk()->sk_error_queue));
  // With it every error is queued and set, soft ones too.
  inet_sk(f.sk())->recverr = 1;
  EXPECT_EQ(f.deliver(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH), ECONNREFUSED);
  EXPECT_EQ(f.deliver(ICMP_TIME_EXCEEDED, 0), EHOSTUNREACH);
  skbuff *e = sock_dequeue_err_skb(f.sk());
  ASSERT_TRUE(e);
  EXPECT_EQ(SKB_EXT_ERR(e)->ee.ee_errno, (u32)ECONNREFUSED);
  EXPECT_EQ(be16_to_cpu(SKB_EXT_ERR(e)->port), PEER_PORT);
  EXPECT_EQ(e->len, 4u);
  kfree_skb(e);
  e = sock_dequeue_err_skb(f.sk());
  ASSERT_TRUE(e);
  EXPECT_EQ(SKB_EXT_ERR(e)->ee.ee_type, ICMP_TIME_EXCEEDED);
  kfree_skb(e);
  // An error about another port finds no socket.
  skbuff *skb = icmp_about_sent(f.dev, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
  ASSERT_TRUE(skb);
  ((udp_header *)(skb->data + 20))->source = cpu_to_be16(LOCAL_PORT + 1);
  udp_v4_icmp_error(skb, 0);
  kfree_skb(skb);
  EXPECT_EQ(f.sk()->sk_err, 0);
  EXPECT_TRUE(skb_queue_empty(&f.sk()->sk_error_queue));
}
