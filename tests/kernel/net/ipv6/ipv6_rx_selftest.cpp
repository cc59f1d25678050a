// IPv6 receive: the protocol and offload tables' rules, the fixed header's
// checks and hop-by-hop options before the pre-routing hook, delivery
// through the header chain (destination options, routing header, no next
// header, multicast membership), the header walkers and the flow hash of
// an IPv6 route key.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/flow_dissector.h>
#include <veska/ipv4_sysctl.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

namespace {

// Test next-header values nothing else registers.
constexpr u8 PROTO_A = 253, PROTO_NONE = 252;

struct pkt6_spec {
  u8 version = 6;
  u8 nexthdr = PROTO_A;
  int payload_len = -1;  // -1: the real length
  int extra = 0;         // bytes past the payload length in the frame
  const u8 *chain = nullptr;  // extension headers after the fixed header
  unsigned chain_len = 0;
  unsigned payload = 8;  // upper-layer bytes after the chain
  const char *saddr = "\x20\x01\x0d\xb8\0\x01\0\0\0\0\0\0\0\0\0\x02";
  const char *daddr = "\x20\x01\x0d\xb8\0\x01\0\0\0\0\0\0\0\0\0\x01";
  be32 flow = be32{0};
  u8 fill = 0x5a;
  u8 tclass = 0;
};

constexpr const char *ADDR_LOOPBACK = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01";
constexpr const char *ADDR_V4MAPPED = "\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\x01";
constexpr const char *ADDR_FF01_1 = "\xff\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\x01";
constexpr const char *ADDR_FF02_1 = "\xff\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\x01";
// A group no device joins (every device joins ff02::1).
constexpr const char *ADDR_FF0E_99 = "\xff\x0e\0\0\0\0\0\0\0\0\0\0\0\0\0\x99";
constexpr const char *ADDR_FF00_1 = "\xff\x00\0\0\0\0\0\0\0\0\0\0\0\0\0\x01";

skbuff *make_pkt6(const pkt6_spec &p, net_device *dev) {
  unsigned plen = p.chain_len + p.payload;
  unsigned flen = 40 + plen + (unsigned)p.extra;
  skbuff *skb = alloc_skb(flen + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *d = skb_put(skb, flen);
  memset(d, p.fill, flen);
  ipv6hdr *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32((u32)p.version << 28 | (u32)p.tclass << 20 | (be32_to_cpu(p.flow) & IPV6_FLOWLABEL_MASK));
  h->payload_len = cpu_to_be16((u16)(p.payload_len < 0 ? plen : (unsigned)p.payload_len));
  h->nexthdr = p.chain_len ? NEXTHDR_HOP : p.nexthdr;
  h->hop_limit = 64;
  memcpy(&h->saddr, p.saddr, 16);
  memcpy(&h->daddr, p.daddr, 16);
  if (p.chain_len) {
    memcpy(d + 40, p.chain, p.chain_len);
    h->nexthdr = p.nexthdr;  // the chain's first header
  }
  skb_reset_network_header(skb);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = dev;
  return skb;
}

// Registration gives the test device its IPv6 state, which the receive
// path requires.
net_device *rx_dev;
net_device *test_dev() {
  if (!rx_dev && (rx_dev = test_netdev_register("ip6rx%d", true))) test_priv(rx_dev)->keep_none = true;
  return rx_dev && rx_dev->ip6_ptr ? rx_dev : nullptr;
}

// The pre-routing hook: records and keeps the packet.
int hook_seen;
unsigned hook_len;
ip6_skb_cb hook_cb;
unsigned hook_stolen(void *, skbuff *skb, const nf_hook_point_state *) {
  hook_seen++;
  hook_len = skb->len;
  hook_cb = *IP6CB(skb);
  kfree_skb(skb);
  return NF_STOLEN;
}

int early_calls, a_calls, b_calls;
ip6_skb_cb a_cb;
unsigned a_offset;  // transport header from the network header
void early_a(skbuff *) { early_calls++; }
int handler_a(skbuff *skb) {
  a_calls++;
  a_cb = *IP6CB(skb);
  a_offset = skb_network_header_len(skb);
  consume_skb(skb);
  return 0;
}
int handler_b(skbuff *skb) {
  b_calls++;
  consume_skb(skb);
  return 0;
}
constinit const ip6_proto_handler proto_a = {.early_demux = early_a, .handler = handler_a, .err_handler = nullptr,
                                             .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
constinit const ip6_proto_handler proto_b = {.early_demux = nullptr, .handler = handler_b, .err_handler = nullptr,
                                             .flags = INET6_PROTO_NOPOLICY};

// A local route: its input function is local delivery.
dst_entry local_route;
void attach_local_route(skbuff *skb, net_device *dev) {
  local_route.input = ip6_deliver_local;
  local_route.dev = dev;
  local_route.flags = DST_NOCOUNT;
  skb_dst_set_noref(skb, &local_route);
}

}  // namespace

SELFTEST(ipv6_proto, slot_rules) {
  ASSERT_TRUE(inet6_protocol_get(PROTO_A) == nullptr);
  EXPECT_EQ(inet6_add_protocol(&proto_a, PROTO_A), 0);
  // The slot is taken: a second record is refused and the first stays.
  EXPECT_EQ(inet6_add_protocol(&proto_b, PROTO_A), -1);
  EXPECT_TRUE(inet6_protocol_get(PROTO_A) == &proto_a);
  // Deleting another record leaves the slot (after a grace period).
  EXPECT_EQ(inet6_del_protocol(&proto_b, PROTO_A), -1);
  EXPECT_TRUE(inet6_protocol_get(PROTO_A) == &proto_a);
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
  EXPECT_TRUE(inet6_protocol_get(PROTO_A) == nullptr);

  static constinit const net_offload off = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                            .flags = INET6_PROTO_GSO_EXTHDR};
  static constinit const net_offload off2 = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                             .flags = 0};
  EXPECT_EQ(inet6_add_offload(&off, PROTO_A), 0);
  EXPECT_EQ(inet6_add_offload(&off2, PROTO_A), -1);
  EXPECT_TRUE(inet6_offload_get(PROTO_A) == &off);
  EXPECT_EQ(inet6_del_offload(&off2, PROTO_A), -1);
  EXPECT_EQ(inet6_del_offload(&off, PROTO_A), 0);
  EXPECT_TRUE(inet6_offload_get(PROTO_A) == nullptr);

  // Start-up installed the extension-header handlers; a second install
  // of them is refused and leaves them in place.
  const ip6_proto_handler *rt = inet6_protocol_get(NEXTHDR_ROUTING);
  EXPECT_TRUE(rt != nullptr && inet6_protocol_get(NEXTHDR_DEST) != nullptr &&
              inet6_protocol_get(NEXTHDR_NONE) != nullptr);
  EXPECT_TRUE(inet6_protocol_get(NEXTHDR_HOP) == nullptr);
  EXPECT_NE(ipv6_exthdr_handlers_init(), 0);
  EXPECT_TRUE(inet6_protocol_get(NEXTHDR_ROUTING) == rt);
}

namespace {

// Hop-by-hop headers for the header-check table (next header PROTO_A).
constexpr u8 HBH_PAD1_6[] = {PROTO_A, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 HBH_PAD1_14[] = {PROTO_A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 HBH_PADN_DIRTY[] = {PROTO_A, 0, 1, 4, 0, 0, 1, 0};
constexpr u8 HBH_UNKNOWN_80[] = {PROTO_A, 0, 0x80, 0, 1, 2, 0, 0};
constexpr u8 HBH_UNKNOWN_00[] = {PROTO_A, 0, 0x3e, 0, 1, 2, 0, 0};
constexpr u8 HBH_UNKNOWN_45[] = {PROTO_A, 0, 0x45, 0, 1, 2, 0, 0};
constexpr u8 HBH_RA_OK[] = {PROTO_A, 0, 5, 2, 0x12, 0x34, 1, 0};
constexpr u8 HBH_RA_LEN4[] = {PROTO_A, 0, 5, 4, 0, 0, 0, 0};
constexpr u8 HBH_OPT_PAST_END[] = {PROTO_A, 0, 0x3e, 9, 0, 0, 0, 0};
// Jumbo: the option must start at 2 modulo 4.
constexpr u8 HBH_JUMBO_SMALL[] = {PROTO_A, 0, 0xc2, 4, 0, 0, 0xff, 0xff};
constexpr u8 HBH_JUMBO_BIG[] = {PROTO_A, 0, 0xc2, 4, 0, 1, 0, 0};

}  // namespace

SELFTEST(ipv6_rx, header_checks) {
  net_device *dev = test_dev();
  ASSERT_TRUE(dev != nullptr);
  nf_hook_ops ops = {.list = {}, .hook = hook_stolen, .dev = nullptr, .priv = nullptr, .pf = NFPROTO_IPV6,
                     .hooknum = NF_INET_PRE_ROUTING, .priority = 0};
  ASSERT_TRUE(nf_register_net_hook(&init_net, &ops) == 0);
#define HBH(x) .chain = x, .chain_len = sizeof(x)
  struct {
    const char *what;
    pkt6_spec p;
    u8 packet_class;
    bool no_state;
    bool reaches;
    unsigned len;  // as the hook sees it
  } cases[] = {
      {"plain", {}, PACKET_HOST, false, true, 48},
      {"version 5", {.version = 5}, PACKET_HOST, false, false, 0},
      {"payload length past the frame", {.payload_len = 9}, PACKET_HOST, false, false, 0},
      {"shorter than the fixed header", {.payload_len = 0, .extra = -10, .payload = 0}, PACKET_HOST, false, false, 0},
      {"trimmed to the payload length", {.extra = 30}, PACKET_HOST, false, true, 48},
      {"another host's frame", {}, PACKET_OTHERHOST, false, false, 0},
      {"device without IPv6 state", {}, PACKET_HOST, true, false, 0},
      {"to ::1 on a wire", {.daddr = ADDR_LOOPBACK}, PACKET_HOST, false, false, 0},
      {"from ::1 on a wire", {.saddr = ADDR_LOOPBACK}, PACKET_HOST, false, false, 0},
      {"from an IPv4-mapped address", {.saddr = ADDR_V4MAPPED}, PACKET_HOST, false, false, 0},
      {"to ff01::1 on a wire", {.daddr = ADDR_FF01_1}, PACKET_MULTICAST, false, false, 0},
      {"to ff01::1 looped back", {.daddr = ADDR_FF01_1}, PACKET_LOOPBACK, false, true, 48},
      {"to ff02::1", {.daddr = ADDR_FF02_1}, PACKET_MULTICAST, false, true, 48},
      {"to scope-0 multicast", {.daddr = ADDR_FF00_1}, PACKET_MULTICAST, false, false, 0},
      {"from multicast", {.saddr = ADDR_FF02_1}, PACKET_HOST, false, false, 0},
      {"hop-by-hop: 6 Pad1", {.nexthdr = NEXTHDR_HOP, HBH(HBH_PAD1_6)}, PACKET_HOST, false, true, 56},
      {"hop-by-hop: 8 Pad1 in a row", {.nexthdr = NEXTHDR_HOP, HBH(HBH_PAD1_14)}, PACKET_HOST, false, false, 0},
      {"hop-by-hop: dirty PadN", {.nexthdr = NEXTHDR_HOP, HBH(HBH_PADN_DIRTY)}, PACKET_HOST, false, false, 0},
      {"hop-by-hop: unknown 0x80", {.nexthdr = NEXTHDR_HOP, HBH(HBH_UNKNOWN_80)}, PACKET_HOST, false, false, 0},
      {"hop-by-hop: unknown, skipped", {.nexthdr = NEXTHDR_HOP, HBH(HBH_UNKNOWN_00)}, PACKET_HOST, false, true, 56},
      {"hop-by-hop: unknown 0x45", {.nexthdr = NEXTHDR_HOP, HBH(HBH_UNKNOWN_45)}, PACKET_HOST, false, false, 0},
      {"hop-by-hop: router alert", {.nexthdr = NEXTHDR_HOP, HBH(HBH_RA_OK)}, PACKET_HOST, false, true, 56},
      {"hop-by-hop: router alert of 4", {.nexthdr = NEXTHDR_HOP, HBH(HBH_RA_LEN4)}, PACKET_HOST, false, false, 0},
      {"hop-by-hop: option past the end", {.nexthdr = NEXTHDR_HOP, HBH(HBH_OPT_PAST_END)}, PACKET_HOST, false,
       false, 0},
      // A zero length with hop-by-hop options reaches their parser untrimmed.
      {"length 0 with hop-by-hop", {.nexthdr = NEXTHDR_HOP, .payload_len = 0, .extra = 0, HBH(HBH_PAD1_6)},
       PACKET_HOST, false, true, 56},
      {"jumbo below 65536", {.nexthdr = NEXTHDR_HOP, .payload_len = 0, HBH(HBH_JUMBO_SMALL)}, PACKET_HOST, false,
       false, 0},
      {"jumbo with a payload length", {.nexthdr = NEXTHDR_HOP, HBH(HBH_JUMBO_BIG)}, PACKET_HOST, false, false, 0},
      {"jumbo past the frame", {.nexthdr = NEXTHDR_HOP, .payload_len = 0, HBH(HBH_JUMBO_BIG)}, PACKET_HOST, false,
       false, 0},
  };
#undef HBH
  for (auto &c : cases) {
    hook_seen = 0;
    hook_len = 0;
    skbuff *skb = make_pkt6(c.p, dev);
    ASSERT_TRUE(skb != nullptr);
    skb->packet_class = c.packet_class;
    void *state = dev->ip6_ptr;
    if (c.no_state) dev->ip6_ptr = nullptr;
    int ret = ipv6_packet_receive(skb, dev, &ipv6_packet_handler, dev);
    dev->ip6_ptr = state;
    bool ok = c.reaches ? hook_seen == 1 && hook_len == c.len && ret != 1 : hook_seen == 0 && ret == 1;
    EXPECT_TRUE(ok);
    if (!ok) printk(KERN_INFO "ipv6_rx: case \"%s\" went wrong (len %u)\n", c.what, hook_len);
  }
  // The router alert's value is kept for forwarding and the raw sockets.
  skbuff *skb = make_pkt6({.nexthdr = NEXTHDR_HOP, .chain = HBH_RA_OK, .chain_len = sizeof(HBH_RA_OK)}, dev);
  ASSERT_TRUE(skb != nullptr);
  hook_seen = 0;
  (void)ipv6_packet_receive(skb, dev, &ipv6_packet_handler, dev);
  EXPECT_EQ(hook_seen, 1);
  EXPECT_EQ(hook_cb.flags, (u16)(IP6SKB_ROUTERALERT | IP6SKB_HOPBYHOP));
  EXPECT_EQ(be16_to_cpu(hook_cb.ra), 0x1234);
  EXPECT_EQ(hook_cb.nhoff, 40);
  EXPECT_EQ(hook_cb.iif, (u32)dev->ifindex);
  nf_unregister_net_hook(&init_net, &ops);
}

SELFTEST(ipv6_rx, early_demux_setting) {
  net_device *dev = test_dev();
  ASSERT_TRUE(dev != nullptr);
  ASSERT_TRUE(inet6_add_protocol(&proto_a, PROTO_A) == 0);
  int saved = sysctl_ip_early_demux;
  const int settings[] = {1, 0};
  for (int setting : settings) {
    sysctl_ip_early_demux = setting;
    early_calls = a_calls = 0;
    skbuff *skb = make_pkt6({}, dev);
    ASSERT_TRUE(skb != nullptr);
    skb->transport_header = (u16)(skb->network_header + 40);
    IP6CB(skb)->nhoff = 6;
    // No route matches: the null entry's input discards it after the callback.
    EXPECT_EQ(ip6_input_route_finish(&init_net, nullptr, skb), 0);
    EXPECT_EQ(early_calls, setting);
  }
  sysctl_ip_early_demux = saved;
  // With a local route attached the packet goes up: no lookup is needed.
  skbuff *skb = make_pkt6({}, dev);
  ASSERT_TRUE(skb != nullptr);
  attach_local_route(skb, dev);
  EXPECT_EQ(ipv6_packet_receive(skb, dev, &ipv6_packet_handler, dev), 0);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(a_offset, 40u);
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
}

namespace {

// Chains for delivery: destination options, routing headers, no next
// header, all in front of PROTO_A.
constexpr u8 DST_PAD[] = {PROTO_A, 0, 1, 4, 0, 0, 0, 0};
constexpr u8 DST_UNKNOWN_00[] = {PROTO_A, 0, 0x1e, 2, 0, 0, 1, 0};
constexpr u8 DST_UNKNOWN_10[] = {PROTO_A, 0, 0x9e, 2, 0, 0, 1, 0};
// Destination options, then a routing header of an unknown type with no
// segments left.
constexpr u8 DST_THEN_RT0[] = {NEXTHDR_ROUTING, 0, 1, 4, 0, 0, 0, 0, PROTO_A, 0, 77, 0, 0, 0, 0, 0};
constexpr u8 RT_SEG1[] = {PROTO_A, 0, 0, 1, 0, 0, 0, 0};
constexpr u8 NONE_ONLY[] = {};

int deliver(const pkt6_spec &p, const char *daddr = nullptr) {
  pkt6_spec q = p;
  if (daddr) q.daddr = daddr;
  skbuff *skb = make_pkt6(q, test_dev());
  if (!skb) return -ENOMEM;
  skb->packet_class = daddr ? PACKET_MULTICAST : PACKET_HOST;
  attach_local_route(skb, test_dev());
  return ipv6_packet_receive(skb, test_dev(), &ipv6_packet_handler, test_dev());
}

}  // namespace

SELFTEST(ipv6_rx, delivery_through_the_chain) {
  ASSERT_TRUE(test_dev() != nullptr);
  ASSERT_TRUE(inet6_add_protocol(&proto_a, PROTO_A) == 0);
  struct {
    const char *what;
    pkt6_spec p;
    const char *daddr;
    int a_calls;
    u16 dst0, srcrt, dst1, nhoff;
    unsigned offset;
  } cases[] = {
      {"destination options", {.nexthdr = NEXTHDR_DEST, .chain = DST_PAD, .chain_len = 8}, nullptr, 1, 0, 0, 40, 40,
       48},
      {"unknown option, skipped", {.nexthdr = NEXTHDR_DEST, .chain = DST_UNKNOWN_00, .chain_len = 8}, nullptr, 1, 0,
       0, 40, 40, 48},
      {"unknown option, action 10", {.nexthdr = NEXTHDR_DEST, .chain = DST_UNKNOWN_10, .chain_len = 8}, nullptr, 0,
       0, 0, 0, 0, 0},
      {"routing header with no segments left",
       {.nexthdr = NEXTHDR_DEST, .chain = DST_THEN_RT0, .chain_len = 16},
       nullptr, 1, 40, 48, 0, 48, 56},
      {"routing header with a segment left", {.nexthdr = NEXTHDR_ROUTING, .chain = RT_SEG1, .chain_len = 8}, nullptr,
       0, 0, 0, 0, 0, 0},
      {"routing header to multicast", {.nexthdr = NEXTHDR_ROUTING, .chain = DST_THEN_RT0 + 8, .chain_len = 8},
       ADDR_FF02_1, 0, 0, 0, 0, 0, 0},
      {"no next header", {.nexthdr = NEXTHDR_NONE, .chain = NONE_ONLY, .chain_len = 0, .payload = 4}, nullptr, 0, 0,
       0, 0, 0, 0},
      {"unknown next header", {.nexthdr = PROTO_NONE}, nullptr, 0, 0, 0, 0, 0, 0},
      // No group is joined: a transport's multicast is not delivered.
      {"multicast to a group not joined", {}, ADDR_FF0E_99, 0, 0, 0, 0, 0, 0},
  };
  for (auto &c : cases) {
    a_calls = 0;
    memset(&a_cb, 0, sizeof(a_cb));
    a_offset = 0;
    int ret = deliver(c.p, c.daddr);
    bool ok = ret == 0 && a_calls == c.a_calls;
    if (c.a_calls)
      ok = ok && a_cb.dst0 == c.dst0 && a_cb.srcrt == c.srcrt && a_cb.dst1 == c.dst1 && a_cb.nhoff == c.nhoff &&
           a_offset == c.offset;
    EXPECT_TRUE(ok);
    if (!ok)
      printk(KERN_INFO "ipv6_rx: delivery case \"%s\" went wrong (ret %d, calls %d, nhoff %u, at %u)\n", c.what, ret,
             a_calls, a_cb.nhoff, a_offset);
  }
  EXPECT_EQ(inet6_del_protocol(&proto_a, PROTO_A), 0);
}

namespace {

// Hop-by-hop (router alert), then a non-first fragment.
constexpr u8 HBH_THEN_FRAG[] = {NEXTHDR_FRAGMENT, 0, 5, 2, 0, 0, 1, 0,
                                PROTO_A, 0, 0x05, 0x39, 0, 0, 0, 7};
// Hop-by-hop, a routing header with no segments left, authentication,
// then PROTO_A.
constexpr u8 HBH_RT_AUTH[] = {NEXTHDR_ROUTING, 0, 1, 4, 0, 0, 0, 0,
                              NEXTHDR_AUTH, 0, 0, 0, 0, 0, 0, 0,
                              PROTO_A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Option header whose second option runs past it.
constexpr u8 TLV_PAST[] = {PROTO_A, 0, 1, 0, 0x3e, 9, 5, 2};

}  // namespace

SELFTEST(ipv6_exthdr, walkers) {
  net_device *dev = test_dev();
  ASSERT_TRUE(dev != nullptr);
  u8 values[] = {0, 43, 44, 51, 59, 60, 50, 6, 58};
  bool want[] = {true, true, true, true, true, true, false, false, false};
  for (unsigned i = 0; i < sizeof(values); i++) EXPECT_EQ(ipv6_ext_hdr(values[i]), want[i]);

  skbuff *skb = make_pkt6({.nexthdr = NEXTHDR_HOP, .chain = HBH_THEN_FRAG, .chain_len = 16}, dev);
  ASSERT_TRUE(skb != nullptr);
  u8 nexthdr = NEXTHDR_HOP;
  be16 frag_off;
  // A non-first fragment stops the walk at its header, value 44.
  EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off), 48);
  EXPECT_EQ(nexthdr, NEXTHDR_FRAGMENT);
  EXPECT_EQ(be16_to_cpu(frag_off), 0x0539);
  unsigned off = 0;
  unsigned short fragoff = 1;
  int flags = 0;
  // Any upper header: behind the fragment only its value is known.
  EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, &fragoff, &flags), PROTO_A);
  EXPECT_EQ(fragoff, 0x0538);
  EXPECT_EQ(flags, IP6_FH_F_FRAG);
  off = 0;
  EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_FRAGMENT, &fragoff, nullptr), NEXTHDR_FRAGMENT);
  EXPECT_EQ(off, 48u);
  off = 0;
  EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_TCP, &fragoff, nullptr), -ENOENT);
  // An inner header that is not IPv6.
  off = 44;
  EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, &fragoff, nullptr), -EBADMSG);
  // The router alert option, from the hop-by-hop header.
  EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTERALERT), 42);
  EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x3e), -1);
  kfree_skb(skb);

  skb = make_pkt6({.nexthdr = NEXTHDR_HOP, .chain = HBH_RT_AUTH, .chain_len = sizeof(HBH_RT_AUTH)}, dev);
  ASSERT_TRUE(skb != nullptr);
  nexthdr = NEXTHDR_HOP;
  EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off), 40 + 8 + 8 + 12);
  EXPECT_EQ(nexthdr, PROTO_A);
  off = 0;
  EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, nullptr), NEXTHDR_ROUTING);
  EXPECT_EQ(off, 48u);
  // A routing header with no segments left does not count under 0x04.
  off = 0;
  flags = IP6_FH_F_SKIP_RH;
  EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, &flags), -ENOENT);
  // Under 0x02 an authentication header ends a search for any upper header.
  off = 0;
  flags = IP6_FH_F_AUTH;
  EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, &flags), NEXTHDR_AUTH);
  EXPECT_EQ(off, 56u);
  off = 0;
  EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), PROTO_A);
  EXPECT_EQ(off, 68u);
  kfree_skb(skb);

  skb = make_pkt6({.nexthdr = NEXTHDR_DEST, .chain = TLV_PAST, .chain_len = 8}, dev);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_EQ(ipv6_find_tlv(skb, 40, 5), -1);
  EXPECT_EQ(ipv6_find_tlv(skb, 40, 1), 42);
  // The header itself must lie in the linear data.
  EXPECT_EQ(ipv6_find_tlv(skb, 50, 1), -1);
  kfree_skb(skb);
}

SELFTEST(ipv6_flow, hash_of_a_route_key) {
  flow6 a = {};
  memcpy(&a.saddr, "\x20\x01\x0d\xb8\0\x01\0\0\0\0\0\0\0\0\0\x02", 16);
  memcpy(&a.daddr, "\x20\x01\x0d\xb8\0\x02\0\0\0\0\0\0\0\0\0\x02", 16);
  a.flowi6_proto = NEXTHDR_UDP;
  a.fl6_sport = cpu_to_be16(4000);
  a.fl6_dport = cpu_to_be16(53);
  flow_keys keys;
  u32 h1 = __get_hash_from_flowi6(&a, &keys);
  EXPECT_EQ(keys.control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE);
  EXPECT_NE(keys.ports.ports.raw, 0u);
  EXPECT_EQ(keys.tags.flow_label, 0u);
  flow6 b = a;
  EXPECT_EQ(__get_hash_from_flowi6(&b, &keys), h1);
  // The flow label is part of the key.
  b.flowlabel = cpu_to_be32(0x12345);
  u32 h2 = __get_hash_from_flowi6(&b, &keys);
  EXPECT_EQ(keys.tags.flow_label, 0x12345u);
  EXPECT_NE(h2, h1);
  // Without ports or label the key has no transport part.
  flow6 c = {};
  c.daddr = a.daddr;
  c.flowi6_proto = NEXTHDR_ICMP;
  (void)__get_hash_from_flowi6(&c, &keys);
  EXPECT_EQ(keys.ports.ports.raw | keys.tags.flow_label, 0u);

  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_EQ(__skb_get_hash_flowi6(skb, &a), h1);
  EXPECT_EQ(skb->hash, h1);
  EXPECT_EQ(skb->sw_hash, 1);
  EXPECT_EQ(skb->l4_hash, 1);
  kfree_skb(skb);
}
