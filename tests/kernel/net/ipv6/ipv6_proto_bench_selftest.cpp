// Costs in emulated instructions (Count ticks once per two) of IPv6 packets
// answered by the kernel itself, from the IPv6 receive handler to the
// answer on the device's queue: a multicast neighbour solicitation for an
// own address from a known neighbour, and a SYN to a listener that answers
// every SYN with a cookie; and of a router advertisement from a router the
// device has not met, once it keeps as many as it may. An Ethernet test device holds 2001:db8:1::1/64
// and a resolved peer, so that each answer reaches the device at once.
#include <mips/mipsregs.h>
#include <veska/addrconf.h>
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/delay.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/ndisc.h>
#include <veska/neighbour.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv6.h>

#include "bench_window.h"
#include "ipv6_nd_test.h"
#include "netdev_test_dev.h"

namespace {

u32 receive_timed(skbuff *skb, net_device *dev) {
  bh_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  (void)ipv6_packet_receive(skb, dev, &ipv6_packet_handler, dev);
  u32 spent = read_c0_count() - start;
  selftest_bench_end();
  return spent;
}

}  // namespace

SELFTEST(ndisc_bench, ns_answer) {
  answer_dev d("ndb%d", "fe80::ff:fe00:ab");
  ASSERT_TRUE(d.ok());
  // A multicast solicitation for 2001:db8:1::1 with the sender's address.
  u8 msg[32] = {NDISC_NEIGHBOUR_SOLICITATION};
  in6_addr target = A6("2001:db8:1::1");
  memcpy(msg + 8, target.s6_addr, 16);
  msg[24] = ND_OPT_SOURCE_LL_ADDR;
  msg[25] = 1;
  memcpy(msg + 26, peer_mac, 6);
  rx_spec s;
  const in6_addr sender = A6(s.src);
  constexpr unsigned N = 1000;
  u32 ticks = 0;
  for (unsigned i = 0; i < N + 1; i++) {
    skbuff *skb = rx_packet(d.dev, s, msg, sizeof msg);
    ASSERT_TRUE(skb);
    at_network_header(skb, d.dev);
    const int before = d.sent();
    u32 spent = receive_timed(skb, d.dev);
    if (i) ticks += spent;  // the first warms the route and the caches
    // Each one answered with one advertisement to the sender. A timer of
    // the device's own (a report, a probe) may send in the same round: only
    // the advertisements are counted.
    int answers = 0;
    for (int k = before; k < d.sent(); k++) {
      const ipv6hdr *h = ipv6_hdr(test_priv(d.dev)->sent[k]);
      if (h->nexthdr != NEXTHDR_ICMP || ((const u8 *)(h + 1))[0] != NDISC_NEIGHBOUR_ADVERTISEMENT) continue;
      ASSERT_TRUE(ipv6_addr_equal(&h->daddr, &sender));
      answers++;
    }
    ASSERT_TRUE(answers == 1);
    if (d.sent() >= 32) test_netdev_sent_free(d.dev);
  }
  u32 per = ticks * 2 / N;
  printk("ndisc_ns_answer %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}

namespace {

// A router advertisement from fe80::1:n (lifetime 1800 s, its link-layer
// address, ten on-link /64 prefixes 2001:db8:n:i::) in buf; its length.
unsigned ra_from(u8 *buf, unsigned n) {
  constexpr unsigned PREFIXES = 10;
  unsigned len = 16 + 8 + 32 * PREFIXES;
  memset(buf, 0, len);
  buf[0] = NDISC_ROUTER_ADVERTISEMENT;
  put_unaligned_be16(1800, buf + 6);
  buf[16] = ND_OPT_SOURCE_LL_ADDR;
  buf[17] = 1;
  memcpy(buf + 18, peer_mac, 6);
  for (unsigned i = 0; i < PREFIXES; i++) {
    u8 *o = buf + 24 + 32 * i;
    o[0] = ND_OPT_PREFIX_INFO;
    o[1] = 4;
    o[2] = 64;
    o[3] = 0x80;  // on-link
    put_unaligned_be32(86400, o + 4);
    put_unaligned_be32(14400, o + 8);
    put_unaligned_be16(0x2001, o + 16);
    put_unaligned_be16(0xdb8, o + 18);
    put_unaligned_be16((u16)n, o + 20);
    put_unaligned_be16((u16)i, o + 22);
  }
  return len;
}

u32 ra_timed(net_device *dev, unsigned n) {
  u8 msg[16 + 8 + 320];
  char src[24];
  snprintf(src, sizeof src, "fe80::1:%x", n);
  rx_spec s;
  s.src = src;
  s.dst = "ff02::1";
  skbuff *skb = rx_packet(dev, s, msg, ra_from(msg, n));
  if (!skb) return 0;
  bh_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  (void)icmpv6_receive(skb);
  u32 spent = read_c0_count() - start;
  selftest_bench_end();
  return spent;
}

}  // namespace

// What a flood of advertisements from routers the device has not met
// costs once it holds as many learnt default routers as it keeps (32):
// the average over 1,000 new routers.
SELFTEST(ndisc_bench, ra_new_router) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  constexpr unsigned KEPT = 32, N = 1000;
  for (unsigned n = 1; n <= KEPT; n++) (void)ra_timed(d.dev, n);
  ASSERT_TRUE(d.idev->ra_default_routers == KEPT);
  u32 ticks = 0;
  for (unsigned n = KEPT + 1; n <= KEPT + N; n++) ticks += ra_timed(d.dev, n);
  EXPECT_TRUE(d.idev->ra_default_routers == KEPT);
  u32 per = ticks * 2 / N;
  printk("ndisc_ra_new_router %u instructions\n", per);
  EXPECT_TRUE(per > 0);
  // The learnt routes and their prefixes go with the device.
}

namespace {

constexpr u16 LISTEN_PORT = 80;

// A SYN from 2001:db8:1::2 with MSS, SACK, timestamps and window scale.
skbuff *syn_from_peer(u16 sport, u32 seq) {
  static const u8 opts[20] = {2, 4, 0x05, 0xa0, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  constexpr unsigned TCPLEN = 20 + sizeof opts;
  skbuff *skb = alloc_skb(64 + 40 + TCPLEN, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  auto *ip = (ipv6hdr *)skb_put(skb, 40);
  memset(ip, 0, 40);
  ip->vtc_flow = cpu_to_be32(0x60000000);
  ip->payload_len = cpu_to_be16(TCPLEN);
  ip->nexthdr = IPPROTO_TCP;
  ip->hop_limit = 64;
  ip->saddr = A6("2001:db8:1::2");
  ip->daddr = A6("2001:db8:1::1");
  auto *th = (tcphdr *)skb_put(skb, TCPLEN);
  memset(th, 0, TCPLEN);
  th->source = cpu_to_be16(sport);
  th->dest = cpu_to_be16(LISTEN_PORT);
  th->seq = cpu_to_be32(seq);
  tcp_set_doff(th, TCPLEN / 4);
  th->flags = TCPHDR_SYN;
  th->window = cpu_to_be16(65535);
  memcpy(th + 1, opts, sizeof opts);
  th->check = cpu_to_be16(
      csum_ipv6_magic(ip->saddr.s6_addr, ip->daddr.s6_addr, TCPLEN, IPPROTO_TCP, csum_partial(th, TCPLEN, 0)));
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->packet_class = PACKET_HOST;
  return skb;
}

}  // namespace

SELFTEST(tcp6_bench, tcp6_syncookie_synack) {
  if (!tcpv6_prot.slab) SELFTEST_SKIP("IPv6 was not started");
  answer_dev d("tcb%d", "2001:db8:1::2");
  ASSERT_TRUE(d.ok());
  socket *so = nullptr;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
  sockaddr_in6 at = {};
  at.sin6_family = AF_INET6;
  at.sin6_port = cpu_to_be16(LISTEN_PORT);
  at.sin6_addr = A6("2001:db8:1::1");
  ASSERT_TRUE(kernel_bind(so, (sockaddr *)&at, sizeof at) == 0);
  ASSERT_TRUE(kernel_listen(so, 8) == 0);
  const int saved = sysctl_tcp_syncookies;
  sysctl_tcp_syncookies = 2;
  constexpr unsigned N = 32;
  u32 ticks = 0;
  bool answered = true;
  for (unsigned i = 0; i < N + 1 && answered; i++) {
    skbuff *skb = syn_from_peer((u16)(38000 + i), 100 * i);
    if (!skb) break;
    at_network_header(skb, d.dev);
    const int before = d.sent();
    u32 spent = receive_timed(skb, d.dev);
    if (i) ticks += spent;  // the first warms the route and the caches
    // Each SYN answered with a SYN-ACK and no request kept.
    answered = d.sent() == before + 1;
    if (answered) {
      const ipv6hdr *h = ipv6_hdr(test_priv(d.dev)->sent[before]);
      const auto *th = (const tcphdr *)(h + 1);
      answered = h->nexthdr == IPPROTO_TCP && th->flags == (TCPHDR_SYN | TCPHDR_ACK) &&
                 be32_to_cpu(th->ack_seq) == 100 * i + 1;
    }
    if (d.sent() >= 32) test_netdev_sent_free(d.dev);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(inet_csk_reqsk_queue_len(so->sk), 0);
  sysctl_tcp_syncookies = saved;
  sock_release(so);
  u32 per = ticks * 2 / N;
  if (answered) printk("tcp6_syncookie_synack %u instructions\n", per);
  EXPECT_TRUE(answered && per > 0);
}
