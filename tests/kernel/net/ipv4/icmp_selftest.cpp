// ICMP on a test device with an address and no ARP, so that every reply
// the stack sends lands in the device's transmit record at once: echo and
// timestamp replies and their contents, the broadcast and ignore-all
// settings, protocol unreachable with its quote limit, the per-host rate
// limit, no error about an error, and reassembly's time-exceeded error.
#include <veska/bottom_half.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet.h>
#include <veska/inet_frag.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/protocol.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

namespace {

constexpr const char *LOCAL = "10.231.9.1", *PEER = "10.231.9.2", *BCAST = "10.231.9.255";

// The device: opened without ARP, with LOCAL/24 on it. Made once and kept
// for the rest of the boot; each case starts with its transmit record empty.
struct icmp_dev_state {
  net_device *dev = nullptr;
  void setup() {
    // IPv4 only: the transmit record holds just the answers.
    net_device *d = test_netdev_register("icmpt%d", false, true, 1, &test_netdev_ops, false);
    if (!d) return;
    rtnl_guard g;
    d->flags |= IFF_NOARP;
    in_device *in_dev = __in_dev_get_rtnl(d);
    if (dev_open(d) || !(in_dev = __in_dev_get_rtnl(d))) return;
    inet_ifaddr *ifa = inet_ifaddr_alloc();
    if (!ifa) return;
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = in_aton(LOCAL);
    ifa->ifa_prefixlen = 24;
    ifa->ifa_mask = inet_make_mask(24);
    ifa->ifa_broadcast = in_aton(BCAST);
    memcpy(ifa->ifa_label, d->name, IFNAMSIZ);
    inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (inet_ifaddr_insert(ifa) == 0) dev = d;
  }
  int nsent() const { return test_priv(dev)->nsent; }
  skbuff *sent(int i) const { return test_priv(dev)->sent[i]; }
  void clear() const { test_netdev_sent_free(dev); }
};
icmp_dev_state shared_dev;

// Takes the address off again, so that the cases after these see only
// their own addresses (source selection falls back to any device's). The
// device stays registered, down.
void icmp_dev_release(net_device *dev) {
  rtnl_guard g;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  while (in_dev && in_dev->ifa_list) inet_ifaddr_delete(in_dev, &in_dev->ifa_list, 1);
  (void)dev_close(dev);
}

// The shared device with an empty transmit record, or null.
icmp_dev_state *icmp_dev_get() {
  if (!shared_dev.dev) shared_dev.setup();
  if (shared_dev.dev) shared_dev.clear();
  return &shared_dev;
}

// A received packet from `src` to `dst` carrying `len` bytes of `body`.
skbuff *rx_packet(net_device *dev, const char *src, const char *dst, u8 protocol, const void *body, unsigned len,
                  u16 frag_off = 0, u16 id = 1) {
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
  iph->saddr = in_aton(src);
  iph->daddr = in_aton(dst);
  iph->check = cpu_to_be16(ip_fast_csum(iph, 5));
  memcpy(skb_put(skb, len), body, len);
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->dev = dev;
  return skb;
}

// ICMP messages carry their checksum over the whole message.
void icmp_finish(u8 *msg, unsigned len) {
  icmphdr *h = (icmphdr *)msg;
  h->checksum = be16{0};
  h->checksum = cpu_to_be16(csum_fold(csum_partial(msg, len, 0)));
}

// Receives one packet as the receive softirq would.
void inject(skbuff *skb) {
  bh_guard g;
  (void)ip_receive(skb, skb->dev, nullptr, skb->dev);
}

void send_echo(net_device *dev, const char *dst, u16 seq, unsigned payload = 32) {
  u8 msg[8 + 64];
  memset(msg, 0, sizeof msg);
  msg[0] = ICMP_ECHO;
  ((icmphdr *)msg)->un.echo.id = cpu_to_be16(0x77);
  ((icmphdr *)msg)->un.echo.sequence = cpu_to_be16(seq);
  for (unsigned i = 0; i < payload; i++) msg[8 + i] = (u8)(i * 7);
  icmp_finish(msg, 8 + payload);
  inject(rx_packet(dev, PEER, dst, IPPROTO_ICMP, msg, 8 + payload));
}

// The sent packet's IPv4 header and the linear copy of the whole datagram.
struct sent_view {
  u8 bytes[640];
  unsigned len = 0;
  const iphdr *iph() const { return (const iphdr *)bytes; }
  const icmphdr *icmph() const { return (const icmphdr *)(bytes + 20); }
};
bool view(skbuff *skb, sent_view *v) {
  int off = skb_network_offset(skb);
  unsigned len = skb->len - (unsigned)off;
  if (len > sizeof v->bytes) len = sizeof v->bytes;
  v->len = len;
  return skb_copy_bits(skb, off, v->bytes, (int)len) == 0;
}

bool icmp_sum_ok(const sent_view &v) {
  unsigned tot = be16_to_cpu(v.iph()->tot_len);
  return tot <= v.len && csum_fold(csum_partial(v.bytes + 20, tot - 20, 0)) == 0;
}

}  // namespace

SELFTEST(icmp, echo_and_timestamp_replies) {
  icmp_dev_state &d = *icmp_dev_get();
  if (!d.dev) SELFTEST_SKIP("no IPv4 device could be set up");
  msleep(1100);  // a full global bucket
  send_echo(d.dev, LOCAL, 5);
  ASSERT_TRUE(d.nsent() == 1);
  sent_view v;
  ASSERT_TRUE(view(d.sent(0), &v));
  EXPECT_EQ(v.iph()->protocol, IPPROTO_ICMP);
  EXPECT_EQ(v.iph()->saddr.raw, in_aton(LOCAL).raw);
  EXPECT_EQ(v.iph()->daddr.raw, in_aton(PEER).raw);
  EXPECT_EQ(be16_to_cpu(v.iph()->tot_len), 20 + 8 + 32);
  EXPECT_EQ(ip_fast_csum(v.iph(), 5), 0);
  EXPECT_EQ(v.icmph()->type, ICMP_ECHOREPLY);
  EXPECT_EQ(v.icmph()->code, 0);
  EXPECT_EQ(be16_to_cpu(v.icmph()->un.echo.id), 0x77);
  EXPECT_EQ(be16_to_cpu(v.icmph()->un.echo.sequence), 5);
  bool same = true;
  for (unsigned i = 0; i < 32; i++) same &= v.bytes[28 + i] == (u8)(i * 7);
  EXPECT_TRUE(same);
  EXPECT_TRUE(icmp_sum_ok(v));
  d.clear();

  // Ignore-all, and the broadcast rule with both values of its setting.
  init_net.ipv4.sysctl_icmp_echo_ignore_all = 1;
  send_echo(d.dev, LOCAL, 6);
  EXPECT_EQ(d.nsent(), 0);
  init_net.ipv4.sysctl_icmp_echo_ignore_all = 0;
  send_echo(d.dev, BCAST, 7);
  EXPECT_EQ(d.nsent(), 0);
  init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = 0;
  send_echo(d.dev, BCAST, 8);
  EXPECT_EQ(d.nsent(), 1);
  init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
  d.clear();

  // A corrupted message is dropped without a reply.
  u8 msg[8 + 12] = {ICMP_ECHO, 0};
  icmp_finish(msg, sizeof msg);
  msg[9] ^= 1;
  inject(rx_packet(d.dev, PEER, LOCAL, IPPROTO_ICMP, msg, sizeof msg));
  EXPECT_EQ(d.nsent(), 0);

  // Timestamps: 3 bytes of body are too few; 12 get receive = transmit.
  u8 ts[8 + 12];
  memset(ts, 0, sizeof ts);
  ts[0] = ICMP_TIMESTAMP;
  ts[8] = 0x12, ts[9] = 0x34, ts[10] = 0x56, ts[11] = 0x78;
  icmp_finish(ts, 8 + 3);
  inject(rx_packet(d.dev, PEER, LOCAL, IPPROTO_ICMP, ts, 8 + 3));
  EXPECT_EQ(d.nsent(), 0);
  icmp_finish(ts, sizeof ts);
  inject(rx_packet(d.dev, PEER, LOCAL, IPPROTO_ICMP, ts, sizeof ts));
  ASSERT_TRUE(d.nsent() == 1);
  ASSERT_TRUE(view(d.sent(0), &v));
  EXPECT_EQ(v.icmph()->type, ICMP_TIMESTAMPREPLY);
  EXPECT_EQ(be16_to_cpu(v.iph()->tot_len), 20 + 20);
  EXPECT_EQ(get_unaligned_be32(v.bytes + 28), 0x12345678u);
  EXPECT_EQ(get_unaligned_be32(v.bytes + 32), get_unaligned_be32(v.bytes + 36));
  EXPECT_TRUE(get_unaligned_be32(v.bytes + 32) < 86400u * 1000);
  EXPECT_TRUE(icmp_sum_ok(v));
}

SELFTEST(icmp, protocol_unreachable_and_rate_limit) {
  icmp_dev_state &d = *icmp_dev_get();
  if (!d.dev) SELFTEST_SKIP("no IPv4 device could be set up");
  msleep(1100);
  // A large datagram for an unknown protocol: the quote keeps the error
  // within 576 bytes.
  static u8 body[1000];
  for (unsigned i = 0; i < sizeof body; i++) body[i] = (u8)i;
  inject(rx_packet(d.dev, PEER, LOCAL, 253, body, sizeof body));
  ASSERT_TRUE(d.nsent() == 1);
  sent_view v;
  ASSERT_TRUE(view(d.sent(0), &v));
  EXPECT_EQ(v.icmph()->type, ICMP_DEST_UNREACH);
  EXPECT_EQ(v.icmph()->code, ICMP_PROT_UNREACH);
  EXPECT_EQ(be16_to_cpu(v.iph()->tot_len), 576);
  // Errors go out with internetwork-control precedence.
  EXPECT_EQ(v.iph()->tos, IPTOS_PREC_INTERNETCONTROL);
  const iphdr *quoted = (const iphdr *)(v.bytes + 28);
  EXPECT_EQ(quoted->protocol, 253);
  EXPECT_EQ(be16_to_cpu(quoted->tot_len), 1020);
  EXPECT_TRUE(icmp_sum_ok(v));
  d.clear();

  // The same host again at once: the per-host bucket allows a burst of
  // six messages (one was just sent), then one per second.
  for (int i = 0; i < 10; i++) inject(rx_packet(d.dev, PEER, LOCAL, 253, body, 16));
  EXPECT_EQ(d.nsent(), 5);
  d.clear();
  // Fragmentation needed is never limited.
  for (int i = 0; i < 3; i++) {
    skbuff *skb = rx_packet(d.dev, PEER, LOCAL, 253, body, 16);
    ASSERT_TRUE(skb != nullptr);
    const iphdr *iph = ip_hdr(skb);
    ASSERT_TRUE(ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, d.dev) == 0);
    {
      bh_guard g;
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(1400));
    }
    kfree_skb(skb);
  }
  EXPECT_EQ(d.nsent(), 3);
}

SELFTEST(icmp, no_error_about_an_error) {
  icmp_dev_state &d = *icmp_dev_get();
  if (!d.dev) SELFTEST_SKIP("no IPv4 device could be set up");
  msleep(1100);
  struct {
    u8 type;
    bool answered;
  } cases[] = {{ICMP_TIME_EXCEEDED, false}, {19, false}, {ICMP_ECHO, true}, {ICMP_DEST_UNREACH, false}};
  // From a fresh peer each time, so that no per-host limit interferes.
  const char *peers[] = {"10.231.9.20", "10.231.9.21", "10.231.9.22", "10.231.9.23"};
  for (unsigned i = 0; i < 4; i++) {
    u8 msg[8 + 28] = {cases[i].type, 0};
    icmp_finish(msg, sizeof msg);
    skbuff *skb = rx_packet(d.dev, peers[i], LOCAL, IPPROTO_ICMP, msg, sizeof msg);
    ASSERT_TRUE(skb != nullptr);
    const iphdr *iph = ip_hdr(skb);
    ASSERT_TRUE(ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, d.dev) == 0);
    {
      bh_guard g;
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, be32{0});
    }
    kfree_skb(skb);
    EXPECT_EQ(d.nsent(), cases[i].answered ? 1 : 0);
    d.clear();
  }
  // Nor about a link-layer broadcast.
  skbuff *skb = rx_packet(d.dev, "10.231.9.24", LOCAL, 253, "x", 1);
  ASSERT_TRUE(skb != nullptr);
  skb->packet_class = PACKET_BROADCAST;
  inject(skb);
  EXPECT_EQ(d.nsent(), 0);
}

SELFTEST(icmp, reassembly_time_exceeded) {
  icmp_dev_state &d = *icmp_dev_get();
  if (!d.dev) SELFTEST_SKIP("no IPv4 device could be set up");
  msleep(1100);
  inet_frag_ns *nf = &init_net.ipv4.frags;
  int timeout = nf->timeout;
  nf->timeout = 3;  // ticks: the 30 s wait in miniature
  u8 body[16] = {};
  // Only the first fragment arrived: time exceeded in reassembly.
  inject(rx_packet(d.dev, "10.231.9.30", LOCAL, 253, body, 16, IP_MF, 0x901));
  // Only a later one arrived: no error.
  inject(rx_packet(d.dev, "10.231.9.31", LOCAL, 253, body, 16, IP_MF | 2, 0x902));
  nf->timeout = timeout;
  msleep(100);
  ASSERT_TRUE(d.nsent() == 1);
  sent_view v;
  ASSERT_TRUE(view(d.sent(0), &v));
  EXPECT_EQ(v.icmph()->type, ICMP_TIME_EXCEEDED);
  EXPECT_EQ(v.icmph()->code, ICMP_EXC_FRAGTIME);
  EXPECT_EQ(v.iph()->daddr.raw, in_aton("10.231.9.30").raw);
}

namespace {

// The error handler of a test protocol: what ICMP passes on.
int err_calls;
u32 err_info;
int err_proto_handler(skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
void err_proto_error(skbuff *, u32 info) {
  err_calls++;
  err_info = info;
}
constinit const net_protocol err_proto = {.early_demux = nullptr, .handler = err_proto_handler,
                                          .err_handler = err_proto_error,
                                          .flags = NET_PROTO_NETNS_OK | NET_PROTO_NO_POLICY};

// An error from PEER quoting a packet of protocol 253 that LOCAL sent.
void send_error(net_device *dev, u8 type, u8 code, be32 rest) {
  u8 msg[8 + 28];
  memset(msg, 0, sizeof msg);
  msg[0] = type;
  msg[1] = code;
  ((icmphdr *)msg)->un.gateway = rest;
  iphdr *q = (iphdr *)(msg + 8);
  q->version_ihl = 0x45;
  q->tot_len = cpu_to_be16(1400);
  q->ttl = 64;
  q->protocol = 253;
  q->saddr = in_aton(LOCAL);
  q->daddr = in_aton("10.231.7.7");
  q->check = cpu_to_be16(ip_fast_csum(q, 5));
  icmp_finish(msg, sizeof msg);
  inject(rx_packet(dev, PEER, LOCAL, IPPROTO_ICMP, msg, sizeof msg));
}

}  // namespace

SELFTEST(icmp, errors_reach_the_quoted_protocol) {
  icmp_dev_state &d = *icmp_dev_get();
  if (!d.dev) SELFTEST_SKIP("no IPv4 device could be set up");
  ASSERT_TRUE(inet_add_protocol(&err_proto, 253) == 0);
  struct {
    u8 type, code;
    be32 rest;
    int calls;
    u32 info;
  } cases[] = {
      {ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, be32{0}, 1, 0},
      // Fragmentation needed carries the next hop's MTU.
      {ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(1300), 1, 1300},
      // An unknown code is accepted and ignored.
      {ICMP_DEST_UNREACH, 16, be32{0}, 0, 0},
      // Parameter problem: the pointer byte.
      {ICMP_PARAMETERPROB, 0, cpu_to_be32(0x0c000000), 1, 12},
      {ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, be32{0}, 1, 0},
  };
  for (auto &c : cases) {
    err_calls = 0;
    err_info = 0xdead;
    send_error(d.dev, c.type, c.code, c.rest);
    EXPECT_EQ(err_calls, c.calls);
    if (c.calls) EXPECT_EQ(err_info, c.info);
  }
  // Path-MTU discovery off for received errors (setting 2): ignored.
  init_net.ipv4.sysctl_ip_no_pmtu_disc = 2;
  err_calls = 0;
  send_error(d.dev, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(1300));
  EXPECT_EQ(err_calls, 0);
  init_net.ipv4.sysctl_ip_no_pmtu_disc = 0;
  // None of these is answered with an error of its own.
  EXPECT_EQ(d.nsent(), 0);
  EXPECT_EQ(inet_del_protocol(&err_proto, 253), 0);
}

SELFTEST(icmp, fragmented_echo_is_answered_whole) {
  icmp_dev_state &d = *icmp_dev_get();
  if (!d.dev) SELFTEST_SKIP("no IPv4 device could be set up");
  // An echo request of 8 + 2000 bytes in two fragments, in both orders:
  // the reassembled datagram keeps the route its last fragment came with.
  static u8 msg[8 + 2000];
  memset(msg, 0, sizeof msg);
  msg[0] = ICMP_ECHO;
  for (unsigned i = 8; i < sizeof msg; i++) msg[i] = (u8)(i * 3);
  icmp_finish(msg, sizeof msg);
  for (int order = 0; order < 2; order++) {
    d.clear();
    u16 id = (u16)(0xa00 + order);
    skbuff *first = rx_packet(d.dev, PEER, LOCAL, IPPROTO_ICMP, msg, 1480, IP_MF, id);
    skbuff *second = rx_packet(d.dev, PEER, LOCAL, IPPROTO_ICMP, msg + 1480, sizeof msg - 1480, 1480 / 8, id);
    ASSERT_TRUE(first && second);
    inject(order ? second : first);
    EXPECT_EQ(d.nsent(), 0);
    inject(order ? first : second);
    // The reply leaves in fragments of the device's MTU.
    unsigned bytes = 0;
    bool echo = false;
    for (int i = 0; i < d.nsent(); i++) {
      sent_view v;
      ASSERT_TRUE(view(d.sent(i), &v));
      bytes += be16_to_cpu(v.iph()->tot_len) - 20;
      if ((be16_to_cpu(v.iph()->frag_off) & IP_OFFSET) == 0) echo = v.icmph()->type == ICMP_ECHOREPLY;
    }
    EXPECT_TRUE(echo);
    EXPECT_EQ(bytes, (unsigned)sizeof msg);
  }
  // The last case of the set: the device's address goes.
  d.clear();
  icmp_dev_release(d.dev);
  shared_dev.dev = nullptr;
}
