// Emulated instructions of the IPv4 receive road, measured with the cycle
// counter: an echo request received and answered (header checks, input
// route, ICMP, the reply's output route, building and sending it to a
// device without ARP), a small datagram from ip_receive to its protocol's
// handler, and datagrams reassembled from three fragments.
#include <veska/bottom_half.h>
#include <veska/icmp.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <mips/mipsregs.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

constexpr unsigned ROUNDS = 64;

net_device *bench_dev() {
  static net_device *dev;
  if (dev) return dev;
  net_device *d = test_netdev_register("ipbench%d", false, true, 1, &test_netdev_ops, false);
  if (!d) return nullptr;
  rtnl_guard g;
  d->flags |= IFF_NOARP;
  in_device *in_dev;
  if (dev_open(d) || !(in_dev = __in_dev_get_rtnl(d))) return nullptr;
  inet_ifaddr *ifa = inet_ifaddr_alloc();
  if (!ifa) return nullptr;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_local = ifa->ifa_address = in_aton("10.231.8.1");
  ifa->ifa_prefixlen = 24;
  ifa->ifa_mask = inet_make_mask(24);
  ifa->ifa_broadcast = in_aton("10.231.8.255");
  memcpy(ifa->ifa_label, d->name, IFNAMSIZ);
  inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  // Kept for the rest of the boot, like the ICMP cases' device.
  if (inet_ifaddr_insert(ifa) == 0) dev = d;
  return dev;
}

skbuff *packet(net_device *dev, u8 protocol, const u8 *body, unsigned len, u16 frag_off, u16 id) {
  skbuff *skb = alloc_skb(len + 20 + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  iphdr *iph = (iphdr *)skb_put(skb, 20);
  memset(iph, 0, 20);
  iph->version_ihl = 0x45;
  iph->tot_len = cpu_to_be16((u16)(20 + len));
  iph->id = cpu_to_be16(id);
  iph->frag_off = cpu_to_be16(frag_off);
  iph->ttl = 64;
  iph->protocol = protocol;
  iph->saddr = in_aton("10.231.8.2");
  iph->daddr = in_aton("10.231.8.1");
  iph->check = cpu_to_be16(ip_fast_csum(iph, 5));
  memcpy(skb_put(skb, len), body, len);
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->dev = dev;
  return skb;
}

// The protocol of the local-delivery case: its handler reads the counter
// first, so the figure ends where the protocol's own work would begin.
constexpr u8 kLocalProto = 253;
u32 local_start, local_ticks;
int local_seen;
int local_handler(skbuff *skb) {
  local_ticks += read_c0_count() - local_start;
  local_seen++;
  kfree_skb(skb);
  return 0;
}
const net_protocol local_protocol = {
    .early_demux = nullptr,
    .handler = local_handler,
    .err_handler = nullptr,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

}  // namespace

SELFTEST(ipv4_rx_bench, echo_reply) {
  net_device *dev = bench_dev();
  if (!dev) SELFTEST_SKIP("no IPv4 device could be set up");
  static u8 msg[8 + 56];
  msg[0] = ICMP_ECHO;
  icmphdr *h = (icmphdr *)msg;
  h->checksum = cpu_to_be16(csum_fold(csum_partial(msg, sizeof msg, 0)));
  static skbuff *pkts[ROUNDS];
  for (auto &p : pkts) p = packet(dev, IPPROTO_ICMP, msg, sizeof msg, 0, 1);
  for (auto *p : pkts) ASSERT_TRUE(p != nullptr);
  test_netdev_sent_free(dev);
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (auto *p : pkts) {
    bh_guard g;
    (void)ip_receive(p, dev, nullptr, dev);
    // The record keeps at most 64 buffers; the bench sends exactly that.
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_EQ(test_priv(dev)->nsent, (int)ROUNDS);
  test_netdev_sent_free(dev);
  printk("ipv4_echo_reply %u instructions\n", ticks * 2 / ROUNDS);
}

SELFTEST(ipv4_rx_bench, receive_local) {
  net_device *dev = bench_dev();
  if (!dev) SELFTEST_SKIP("no IPv4 device could be set up");
  ASSERT_TRUE(inet_add_protocol(&local_protocol, kLocalProto) == 0);
  static u8 body[64 - 20];
  static skbuff *pkts[ROUNDS + 1];
  for (auto &p : pkts) p = packet(dev, kLocalProto, body, sizeof body, 0, 2);
  bool built = true;
  for (auto *p : pkts) built = built && p != nullptr;
  if (built) {
    // The first datagram leaves the input route in the next hop's cache.
    {
      bh_guard g;
      local_start = read_c0_count();
      (void)ip_receive(pkts[ROUNDS], dev, nullptr, dev);
    }
    local_ticks = 0;
    local_seen = 0;
    selftest_bench_begin();
    for (unsigned i = 0; i < ROUNDS; i++) {
      bh_guard g;
      local_start = read_c0_count();
      (void)ip_receive(pkts[i], dev, nullptr, dev);
    }
    selftest_bench_end();
  } else {
    for (auto *p : pkts) kfree_skb(p);
  }
  (void)inet_del_protocol(&local_protocol, kLocalProto);
  synchronize_net();
  ASSERT_TRUE(built);
  EXPECT_EQ(local_seen, (int)ROUNDS);
  printk("ip_receive_local %u instructions\n", local_ticks * 2 / ROUNDS);
}

SELFTEST(ipv4_rx_bench, defrag_4000) {
  net_device *dev = bench_dev();
  if (!dev) SELFTEST_SKIP("no IPv4 device could be set up");
  // A 4,000-byte datagram cut for a 1,500-byte MTU: 1,480, 1,480 and 1,020
  // bytes of payload.
  static u8 body[1480];
  static const unsigned len[3] = {1480, 1480, 1020};
  static skbuff *frags[ROUNDS][3];
  for (unsigned r = 0; r < ROUNDS; r++)
    for (unsigned i = 0; i < 3; i++)
      frags[r][i] = packet(dev, 253, body, len[i], (u16)(i * 185) | (i < 2 ? IP_MF : 0), (u16)(0x4000 + r));
  for (auto &r : frags)
    for (auto *f : r) ASSERT_TRUE(f != nullptr);
  int whole = 0;
  static skbuff *done[ROUNDS];
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (unsigned r = 0; r < ROUNDS; r++) {
    bh_guard g;
    (void)ip_defrag(&init_net, frags[r][0], IP_DEFRAG_LOCAL_DELIVER);
    (void)ip_defrag(&init_net, frags[r][1], IP_DEFRAG_LOCAL_DELIVER);
    if (ip_defrag(&init_net, frags[r][2], IP_DEFRAG_LOCAL_DELIVER) == 0) done[whole++] = frags[r][2];
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_EQ(whole, (int)ROUNDS);
  for (int i = 0; i < whole; i++) {
    EXPECT_EQ(be16_to_cpu(ip_hdr(done[i])->tot_len), 4000u);
    kfree_skb(done[i]);
  }
  printk("ip_defrag_4000 %u instructions\n", ticks * 2 / ROUNDS);
}

SELFTEST(ipv4_rx_bench, reassemble_three_fragments) {
  net_device *dev = bench_dev();
  if (!dev) SELFTEST_SKIP("no IPv4 device could be set up");
  static u8 body[1480];
  static skbuff *frags[ROUNDS][3];
  for (unsigned r = 0; r < ROUNDS; r++)
    for (unsigned i = 0; i < 3; i++)
      frags[r][i] = packet(dev, 253, body, i == 2 ? 100 : 1480, (u16)(i * 185) | (i < 2 ? IP_MF : 0), (u16)(0x3000 + r));
  for (auto &r : frags)
    for (auto *f : r) ASSERT_TRUE(f != nullptr);
  int whole = 0;
  static skbuff *done[ROUNDS];
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (unsigned r = 0; r < ROUNDS; r++) {
    bh_guard g;
    (void)ip_defrag(&init_net, frags[r][0], IP_DEFRAG_LOCAL_DELIVER);
    (void)ip_defrag(&init_net, frags[r][1], IP_DEFRAG_LOCAL_DELIVER);
    if (ip_defrag(&init_net, frags[r][2], IP_DEFRAG_LOCAL_DELIVER) == 0) done[whole++] = frags[r][2];
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_EQ(whole, (int)ROUNDS);
  for (int i = 0; i < whole; i++) kfree_skb(done[i]);
  printk("ipv4_reassemble_3 %u instructions\n", ticks * 2 / ROUNDS);
  // The last case: the address goes, so that later cases see only theirs.
  rtnl_guard g;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  while (in_dev && in_dev->ifa_list) inet_ifaddr_delete(in_dev, &in_dev->ifa_list, 1);
  (void)dev_close(dev);
}
