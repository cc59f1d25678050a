// ICMPv6: error numbers of received errors, the sender slot's rules, the
// rules that decide whether an error may answer a packet at all, the
// limiter's interval per route prefix, the quoted length, and received
// errors handed to the protocol they concern (checksum checked first).
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/addrconf.h>
#include <veska/icmpv6.h>
#include <veska/inet.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "ipv6_nd_test.h"
#include "netdev_test_dev.h"
#include "tick_wait.h"

namespace {

// An IPv6 packet with `nexthdr` and a payload, as received.
skbuff *offender(net_device *dev, const char *src, const char *dst, u8 nexthdr, const u8 *payload, unsigned plen,
                 u8 packet_class = PACKET_HOST) {
  skbuff *skb = alloc_skb(64 + 40 + plen, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *d = skb_put(skb, 40 + plen);
  auto *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)plen);
  h->nexthdr = nexthdr;
  h->hop_limit = 64;
  h->saddr = A6(src);
  h->daddr = A6(dst);
  if (plen) memcpy(d + 40, payload, plen);
  skb_reset_network_header(skb);
  skb->dev = dev;
  skb->packet_class = packet_class;
  return skb;
}

int sender_calls;
u8 sender_type, sender_code;
void test_sender(skbuff *, u8 type, u8 code, u32) {
  sender_calls++;
  sender_type = type;
  sender_code = code;
}

// A protocol of its own on a free next-header value, recording the errors
// it is told about.
constexpr u8 PROTO_T = 251;
int err_calls;
u8 err_type, err_code;
int err_offset;
be32 err_info;
void test_err(skbuff *, ip6_skb_cb *, u8 type, u8 code, int offset, be32 info) {
  err_calls++;
  err_type = type;
  err_code = code;
  err_offset = offset;
  err_info = info;
}
int test_rcv(skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
constinit const ip6_proto_handler test_proto = {
    .early_demux = nullptr, .handler = test_rcv, .err_handler = test_err, .flags = INET6_PROTO_FINAL};

}  // namespace

SELFTEST(icmpv6, error_numbers_of_every_type) {
  struct {
    u8 type, code;
    int err;
    bool fatal;
  } cases[] = {
      {1, 0, ENETUNREACH, false}, {1, 1, EACCES, true},  {1, 2, EHOSTUNREACH, false}, {1, 3, EHOSTUNREACH, false},
      {1, 4, ECONNREFUSED, true}, {1, 5, EACCES, true},  {1, 6, EACCES, true},        {1, 9, EPROTO, true},
      {2, 0, EMSGSIZE, false},    {3, 0, EHOSTUNREACH, false}, {3, 1, EHOSTUNREACH, false},
      {4, 0, EPROTO, true},       {4, 2, EPROTO, true},  {128, 0, EPROTO, false},     {200, 3, EPROTO, false},
  };
  for (auto &c : cases) {
    int err = 0;
    EXPECT_EQ(icmpv6_err_convert(c.type, c.code, &err), c.fatal);
    EXPECT_EQ(err, c.err);
  }
  EXPECT_EQ(ECONNREFUSED, 146);
  EXPECT_EQ(EHOSTUNREACH, 148);
}

SELFTEST(icmpv6, one_sender_at_a_time) {
  // The stack's own sender holds the slot.
  EXPECT_EQ(inet6_register_icmp_sender(test_sender), -EBUSY);
  EXPECT_EQ(inet6_unregister_icmp_sender(test_sender), -EINVAL);
  ASSERT_TRUE(inet6_unregister_icmp_sender(icmpv6_error_send) == 0);
  // An empty slot: sending does nothing.
  skbuff *skb = offender(nullptr, "2001:db8::2", "2001:db8::1", PROTO_T, nullptr, 0);
  ASSERT_TRUE(skb);
  sender_calls = 0;
  icmpv6_send(skb, 1, 4, 0);
  EXPECT_EQ(inet6_register_icmp_sender(test_sender), 0);
  icmpv6_send(skb, 3, 0, 0);
  EXPECT_EQ(sender_calls, 1);
  EXPECT_EQ(sender_type, 3);
  EXPECT_EQ(sender_code, 0);
  // A parameter problem goes through it and frees the packet.
  icmpv6_param_problem_send(skb, ICMPV6_UNK_NEXTHDR, 6);
  EXPECT_EQ(sender_calls, 2);
  EXPECT_EQ(sender_type, ICMPV6_PARAMPROB);
  EXPECT_EQ(sender_code, ICMPV6_UNK_NEXTHDR);
  EXPECT_EQ(inet6_unregister_icmp_sender(test_sender), 0);
  EXPECT_EQ(inet6_register_icmp_sender(icmpv6_error_send), 0);
}

SELFTEST(icmpv6, which_packets_an_error_may_answer) {
  net_device *dev = test_netdev_register("icm%d", true);
  ASSERT_TRUE(dev);
  u8 udp[8] = {0x12, 0x34, 0x00, 0x35, 0, 8, 0, 0};
  u8 echo_req[8] = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1};
  u8 unreach[8] = {ICMPV6_DEST_UNREACH, 4, 0, 0, 0, 0, 0, 0};
  // Destination options with an option of type 0x80-0xBF at byte 42 (the
  // pointer 42 counts from the IPv6 header).
  u8 dstopt_hi[8] = {17, 0, 0x85, 0, 0, 0, 0, 0};
  u8 dstopt_lo[8] = {17, 0, 0x45, 0, 0, 0, 0, 0};
  struct {
    const char *what, *src, *dst;
    u8 nexthdr;
    const u8 *payload;
    u8 packet_class, type, code;
    u32 info;
    bool want;
  } cases[] = {
      {"closed port", "2001:db8::2", "2001:db8::1", 17, udp, PACKET_HOST, 1, 4, 0, true},
      {"closed port, multicast", "2001:db8::2", "ff02::1", 17, udp, PACKET_MULTICAST, 1, 4, 0, false},
      {"not for this host", "2001:db8::2", "2001:db8::1", 17, udp, PACKET_OTHERHOST, 1, 4, 0, false},
      {"too big, multicast", "2001:db8::2", "ff02::1", 17, udp, PACKET_MULTICAST, 2, 0, 1280, true},
      {"option 0x85, multicast", "2001:db8::2", "ff02::1", 60, dstopt_hi, PACKET_MULTICAST, 4, 2, 42, true},
      {"option 0x45, multicast", "2001:db8::2", "ff02::1", 60, dstopt_lo, PACKET_MULTICAST, 4, 2, 42, false},
      {"source ::", "::", "2001:db8::1", 17, udp, PACKET_HOST, 1, 4, 0, false},
      {"multicast source", "ff02::5", "2001:db8::1", 17, udp, PACKET_HOST, 1, 4, 0, false},
      {"about an ICMPv6 error", "2001:db8::2", "2001:db8::1", 58, unreach, PACKET_HOST, 1, 4, 0, false},
      {"about an echo request", "2001:db8::2", "2001:db8::1", 58, echo_req, PACKET_HOST, 1, 4, 0, true},
  };
  for (auto &c : cases) {
    skbuff *skb = offender(dev, c.src, c.dst, c.nexthdr, c.payload, 8, c.packet_class);
    ASSERT_TRUE(skb);
    bool got = icmpv6_error_wanted(skb, c.type, c.code, c.info);
    if (got != c.want) pr_info("# case: %s\n", c.what);
    EXPECT_EQ(got, c.want);
    kfree_skb(skb);
  }
  test_netdev_destroy(dev);
}

SELFTEST(icmpv6, limiter_interval_and_quoted_length) {
  EXPECT_EQ(init_net.ipv6.sysctl.icmpv6_time, HZ);
  struct {
    unsigned plen;
    int want;
  } cases[] = {{0, 6}, {32, 12}, {64, 25}, {96, 50}, {127, 100}, {128, 100}};
  for (auto &c : cases) EXPECT_EQ(icmpv6_rate_interval(100, c.plen), c.want);
  EXPECT_EQ(icmpv6_quote_len(1500), 1232u);
  EXPECT_EQ(icmpv6_quote_len(1232 + 40 + 8), 1232u);
  EXPECT_EQ(icmpv6_quote_len(200), 200u);
  // The whole error then fits the minimum MTU.
  EXPECT_EQ(40 + 8 + icmpv6_quote_len(1500), 1280u);
}

namespace {

// An ICMPv6 error as delivered: its header, then the quoted packet.
skbuff *icmp_error_packet(net_device *dev, u8 type, u8 code, u32 info, u8 quoted_nexthdr, bool good_sum) {
  const unsigned qlen = 40 + 8;
  const unsigned len = 8 + qlen;
  skbuff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *d = skb_put(skb, 40 + len);
  memset(d, 0, 40 + len);
  auto *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)len);
  h->nexthdr = NEXTHDR_ICMP;
  h->hop_limit = 64;
  h->saddr = A6("2001:db8::9");
  h->daddr = A6("2001:db8::1");
  u8 *m = d + 40;
  m[0] = type;
  m[1] = code;
  put_unaligned_be32(info, m + 4);
  auto *q = (ipv6hdr *)(m + 8);
  q->vtc_flow = cpu_to_be32(0x60000000);
  q->payload_len = cpu_to_be16(8);
  q->nexthdr = quoted_nexthdr;
  q->hop_limit = 64;
  q->saddr = A6("2001:db8::1");
  q->daddr = A6("2001:db8::9");
  u16 c = csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, len, NEXTHDR_ICMP, csum_partial(m, len, 0));
  put_unaligned_be16(good_sum ? c : (u16)(c ^ 0x0101), m + 2);
  skb_reset_network_header(skb);
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  skb->dev = dev;
  return skb;
}

}  // namespace

SELFTEST(icmpv6, received_errors_reach_their_protocol) {
  net_device *dev = test_netdev_register("icr%d", true);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(inet6_add_protocol(&test_proto, PROTO_T) == 0);
  struct {
    u8 type, code;
    u32 info;
    bool good_sum;
    int want_calls;
  } cases[] = {
      {ICMPV6_DEST_UNREACH, 4, 0, true, 1},
      {ICMPV6_PKT_TOOBIG, 0, 1400, true, 1},
      {ICMPV6_TIME_EXCEED, 0, 0, true, 1},
      {ICMPV6_PARAMPROB, 1, 6, true, 1},
      {ICMPV6_DEST_UNREACH, 4, 0, false, 0},  // bad checksum
      {ICMPV6_ECHO_REQUEST + 5, 0, 0, true, 0},  // unknown informational
      {100, 0, 7, true, 1},  // unknown error type
  };
  for (auto &c : cases) {
    err_calls = 0;
    skbuff *skb = icmp_error_packet(dev, c.type, c.code, c.info, PROTO_T, c.good_sum);
    ASSERT_TRUE(skb);
    EXPECT_EQ(icmpv6_receive(skb), 0);
    EXPECT_EQ(err_calls, c.want_calls);
    if (c.want_calls) {
      EXPECT_EQ(err_type, c.type);
      EXPECT_EQ(err_code, c.code);
      EXPECT_EQ(err_offset, 40);
      EXPECT_EQ(be32_to_cpu(err_info), c.info);
    }
  }
  (void)inet6_del_protocol(&test_proto, PROTO_T);
  test_netdev_destroy(dev);
}

namespace {

// Idles to the start of tick `when`: what follows runs within that tick
// (twenty errors take a small part of one).
void idle_to_tick(unsigned long when) {
  while (time_before(jiffies, when)) selftest_idle_once();
}

// The ICMPv6 messages of `type` the device sent to `to`, which are then
// forgotten.
int sent_to(net_device *dev, const char *to, u8 type) {
  in6_addr want = A6(to);
  test_netdev_priv *p = test_priv(dev);
  int n = 0;
  for (int i = 0; i < p->nsent; i++) {
    const u8 *f = p->sent[i]->data;
    if (p->sent[i]->len < ETH_HLEN + 48 || f[12] != 0x86 || f[13] != 0xdd) continue;
    const auto *h = (const ipv6hdr *)(f + ETH_HLEN);
    if (h->nexthdr == NEXTHDR_ICMP && f[ETH_HLEN + 40] == type && ipv6_addr_equal(&h->daddr, &want)) n++;
  }
  test_netdev_sent_free(dev);
  return n;
}

// `count` datagrams from `from` to a closed port of `own`, each answered
// through the sender with `type` when the rules allow.
void offend(net_device *dev, const char *from, const char *own, int count, u8 type, u8 code, u32 info) {
  u8 udp[8] = {0x12, 0x34, 0x1e, 0x61, 0, 8, 0, 0};
  for (int i = 0; i < count; i++) {
    skbuff *skb = offender(dev, from, own, 17, udp, 8);
    if (!skb) return;
    icmpv6_send(skb, type, code, info);
    kfree_skb(skb);
  }
}

}  // namespace

SELFTEST(icmpv6, rate_limit_per_destination_and_prefix) {
  nd_dev d("icl%d");
  ASSERT_TRUE(d.ok());
  const char *own = "2001:db8:77::1", *on_link = "2001:db8:77::2", *host = "2001:db8:77::3", *far = "2001:db9::2";
  {
    rtnl_guard lock;
    in6_addr a = A6(own), h = A6(host), any = {};
    inet6_address_add_static(d.idev, &a, 64, IFA_GLOBAL);
    prefix_route_add(&a, 64, d.dev, 0, 0);
    prefix_route_add(&h, 128, d.dev, 0, 0);
    // (the device's routes go with it)
    prefix_route_add(&any, 0, d.dev, 0, 0);
  }
  // Every peer resolved, so every error leaves at once.
  const char *const peers[] = {on_link, host, far};
  for (const char *peer : peers) {
    in6_addr k = A6(peer);
    neighbour *n = __neigh_create(&nd_tbl, &k, d.dev, true);
    ASSERT_TRUE(!IS_ERR_OR_NULL(n));
    (void)neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
  }
  test_netdev_sent_free(d.dev);
  // A new peer's bucket holds six intervals, the interval being
  // ratelimit's 100 ticks shifted right by (128 - the route's prefix
  // length) / 32; then one error an interval. Each step runs within the
  // tick it names.
  struct {
    const char *peer;
    unsigned long interval;
  } routes[] = {{on_link, 25}, {host, 100}, {far, 6}};
  for (auto &r : routes) {
    unsigned long t = jiffies + 1;
    idle_to_tick(t);
    offend(d.dev, r.peer, own, 20, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    EXPECT_EQ(jiffies, t);
    EXPECT_EQ(sent_to(d.dev, r.peer, ICMPV6_DEST_UNREACH), 6);
    idle_to_tick(t + r.interval - 1);
    offend(d.dev, r.peer, own, 1, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    EXPECT_EQ(sent_to(d.dev, r.peer, ICMPV6_DEST_UNREACH), 0);
    idle_to_tick(t + r.interval);
    offend(d.dev, r.peer, own, 3, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    EXPECT_EQ(jiffies, t + r.interval);
    EXPECT_EQ(sent_to(d.dev, r.peer, ICMPV6_DEST_UNREACH), 1);
  }
  // Packet too big is never limited, even for a spent peer.
  offend(d.dev, on_link, own, 20, ICMPV6_PKT_TOOBIG, 0, 1280);
  EXPECT_EQ(sent_to(d.dev, on_link, ICMPV6_PKT_TOOBIG), 20);
  // Nor are echo replies.
  u8 echo[16] = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1, 'r', 'a', 't', 'e'};
  rx_spec rq;
  rq.src = on_link;
  rq.dst = own;
  rq.hop = 64;
  rq.packet_class = PACKET_HOST;
  for (int i = 0; i < 20; i++) {
    skbuff *skb = rx_packet(d.dev, rq, echo, sizeof echo);
    ASSERT_TRUE(skb);
    EXPECT_EQ(icmpv6_receive(skb), 0);
  }
  EXPECT_EQ(sent_to(d.dev, on_link, ICMPV6_ECHO_REPLY), 20);
}
