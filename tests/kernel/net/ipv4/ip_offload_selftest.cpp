// The IPv4 offload callbacks over scapy-made packets: software
// segmentation and receive coalescing through the core's entries,
// UDP-tunnel dispatch, and the counter tables.
#include <veska/bottom_half.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/gro.h>
#include <veska/ip.h>
#include <veska/ip_offload.h>
#include <veska/net_namespace.h>
#include <veska/protocol.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/snmp.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/udp.h>
#include "log_search.h"
#include "netdev_test_dev.h"
#include "offload_fixtures.h"

namespace {

constexpr unsigned HEADROOM = 64;
constexpr netdev_features_t F_TSO = 1ull << 16, F_UFO = 1ull << 17;

u8 pat(unsigned i) { return (u8)(i * 7 + 3); }

bool offloads_started() { return inet_offload_get(6) != nullptr && inet_offload_get(17) != nullptr; }

// A super-packet: a zero Ethernet header, `hdr`, then `plen` pattern bytes
// (after `pre` bytes of transport header that `hdr` ends with).
skbuff *super_packet(const u8 *hdr, unsigned hlen, unsigned plen, unsigned nhoff_in_hdr, unsigned thoff_in_hdr) {
  // As a driver lays a frame out: the IPv4 header on a word boundary.
  skbuff *skb = alloc_skb(HEADROOM + NET_IP_ALIGN + ETH_HLEN + hlen + plen, gfp_kernel);
  if (!skb) return nullptr;
  skb_reserve(skb, HEADROOM + NET_IP_ALIGN);
  u8 *eth = skb_put(skb, ETH_HLEN);
  memset(eth, 0, ETH_HLEN);
  eth[12] = 0x08;
  memcpy(skb_put(skb, hlen), hdr, hlen);
  u8 *p = skb_put(skb, plen);
  for (unsigned i = 0; i < plen; i++) p[i] = pat(i);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, (int)(ETH_HLEN + nhoff_in_hdr));
  skb_set_transport_header(skb, (int)(ETH_HLEN + thoff_in_hdr));
  skb->mac_len = ETH_HLEN;
  return skb;
}

unsigned list_len(skbuff *s) {
  unsigned n = 0;
  for (; s; s = s->next) n++;
  return n;
}

// The one's-complement sum of a segment's transport part with the IPv4
// pseudo-header folds to 0 when its checksum is right.
bool transport_sum_ok(skbuff *skb, const iphdr *iph, unsigned thoff, u8 proto) {
  unsigned len = skb->len - thoff;
  u32 s = skb_checksum(skb, (int)thoff, (int)len, 0);
  return csum_fold(csum_tcpudp_nofold(iph->saddr.raw, iph->daddr.raw, len, proto, s)) == 0;
}

}  // namespace

SELFTEST(ip_offload, tcp_super_packet_in_four_segments) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  skbuff *skb = super_packet(ofx_tcp_super, sizeof(ofx_tcp_super), ofx_tcp_len, 0, 20);
  ASSERT_TRUE(skb);
  // As TCP output leaves it: the pseudo-header sum in the field.
  iphdr *iph = ip_hdr(skb);
  tcphdr *th = tcp_hdr(skb);
  th->check = cpu_to_be16((u16)~csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, 20 + ofx_tcp_len, 6, 0));
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
  skb->csum_offset = 16;
  skb_shinfo(skb)->gso_size = ofx_tcp_mss;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;

  // A device that segments TCP itself only gets the count.
  EXPECT_TRUE(__skb_gso_segment(skb, F_TSO | NETIF_F_SG | NETIF_F_IP_CSUM, true) == nullptr);
  EXPECT_EQ(skb_shinfo(skb)->gso_segs, 4);

  skbuff *segs = __skb_gso_segment(skb, 0, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(segs));
  EXPECT_EQ(list_len(segs), ofx_tcp_segs_count);
  unsigned i = 0, off = 0;
  for (skbuff *s = segs; s && i < ofx_tcp_segs_count; s = s->next, i++) {
    unsigned plen = i + 1 < ofx_tcp_segs_count ? ofx_tcp_mss : ofx_tcp_len - off;
    EXPECT_EQ(s->len, ETH_HLEN + 40 + plen);
    u8 hdr[40];
    ASSERT_TRUE(skb_copy_bits(s, ETH_HLEN, hdr, 40) == 0);
    // Identification, flags, sequence and both checksums as scapy has them.
    for (unsigned k = 0; k < 40; k++)
      if (hdr[k] != ofx_tcp_segs[i][k]) {
        selftest_fail(__st, __FILE__, __LINE__, "segment header byte (offset << 8 | got)", k << 8 | hdr[k],
                      k << 8 | ofx_tcp_segs[i][k]);
        break;
      }
    EXPECT_EQ(s->network_header, (u16)(s->mac_header + ETH_HLEN));
    EXPECT_TRUE(transport_sum_ok(s, (const iphdr *)(s->data + ETH_HLEN), ETH_HLEN + 20, 6));
    bool payload_ok = true;
    for (unsigned k = 0; k < plen; k++) {
      u8 b;
      if (skb_copy_bits(s, (int)(ETH_HLEN + 40 + k), &b, 1) || b != pat(off + k)) payload_ok = false;
    }
    EXPECT_TRUE(payload_ok);
    off += plen;
  }
  kfree_skb_list(segs);
  kfree_skb(skb);
}

SELFTEST(ip_offload, udp_datagram_into_fragments) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  struct {
    const char *what;
    const u8 *super;
    unsigned super_len, ihl_total;
    const u8 *const *frags;
    unsigned frag_hdr;
    const u8 *udp_header;
    bool ipip;
  } cases[] = {
      {"plain", ofx_udp_super, sizeof(ofx_udp_super), 20, ofx_udp_frags, 20, ofx_udp_header, false},
      // Inner fragments share one identification, the outer ones count up.
      {"ipip", ofx_ipip_super, sizeof(ofx_ipip_super), 40, ofx_ipip_frags, 40, ofx_ipip_udp_header, true},
  };
  for (auto &c : cases) {
    skbuff *skb = super_packet(c.super, c.super_len, ofx_udp_len, 0, c.ihl_total);
    ASSERT_TRUE(skb);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 6;
    skb_shinfo(skb)->gso_size = ofx_frag_size;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP | (c.ipip ? SKB_GSO_IPIP : 0);
    if (c.ipip) {
      skb->encapsulation = 1;
      skb->inner_network_header = (u16)(skb->network_header + 20);
      skb->inner_transport_header = skb->transport_header;
    }
    if (!c.ipip) {
      EXPECT_TRUE(__skb_gso_segment(skb, F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM, true) == nullptr);
      EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3);
    }
    skbuff *segs = __skb_gso_segment(skb, 0, true);
    ASSERT_TRUE(!IS_ERR_OR_NULL(segs));
    EXPECT_EQ(list_len(segs), 3u);
    unsigned i = 0, off = 0, total = 8 + ofx_udp_len;
    for (skbuff *s = segs; s && i < 3; s = s->next, i++) {
      u8 hdr[40];
      ASSERT_TRUE(skb_copy_bits(s, ETH_HLEN, hdr, c.frag_hdr) == 0);
      if (memcmp(hdr, c.frags[i], c.frag_hdr) != 0) selftest_fail_str(__st, __FILE__, __LINE__, c.what, "ip", "");
      unsigned plen = s->len - ETH_HLEN - c.frag_hdr;
      EXPECT_EQ(plen, i < 2 ? ofx_frag_size : total - 2 * ofx_frag_size);
      if (i == 0) {
        // The full software checksum of the datagram rides in the first.
        u8 uh[8];
        ASSERT_TRUE(skb_copy_bits(s, (int)(ETH_HLEN + c.frag_hdr), uh, 8) == 0);
        if (memcmp(uh, c.udp_header, 8) != 0) selftest_fail_str(__st, __FILE__, __LINE__, c.what, "udp", "");
      }
      bool payload_ok = true;
      for (unsigned k = (i == 0 ? 8 : 0); k < plen; k++) {
        u8 b;
        if (skb_copy_bits(s, (int)(ETH_HLEN + c.frag_hdr + k), &b, 1) || b != pat(off + k - 8)) payload_ok = false;
      }
      EXPECT_TRUE(payload_ok);
      off += plen;
    }
    kfree_skb_list(segs);
    kfree_skb(skb);
  }
}

SELFTEST(ip_offload, refused_segmentation_kinds) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  struct {
    u16 type;
    int err;
  } cases[] = {
      {SKB_GSO_TCPV4 | SKB_GSO_FCOE, -EINVAL},  // not an IPv4 kind
      {SKB_GSO_TCPV4 | 0x2000, -EINVAL},        // a kind this stack does not know
  };
  for (auto &c : cases) {
    skbuff *skb = super_packet(ofx_tcp_super, sizeof(ofx_tcp_super), ofx_tcp_len, 0, 20);
    ASSERT_TRUE(skb);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = ofx_tcp_mss;
    skb_shinfo(skb)->gso_type = c.type;
    skbuff *segs = __skb_gso_segment(skb, 0, true);
    EXPECT_TRUE(IS_ERR(segs));
    if (IS_ERR(segs)) EXPECT_EQ(PTR_ERR(segs), (long)c.err);
    kfree_skb(skb);
  }
}

// ---------------------------------------------------------------------------
// Receive coalescing through the core's entry: each packet, framed as
// the test device receives it, goes to a NAPI context of that device, and
// what leaves receive offload is collected by the device's receive handler.

namespace {

struct gro_run {
  net_device *dev = nullptr;
  napi_context napi = {};
  skbuff *out[8] = {};
  unsigned nout = 0;
  unsigned merged = 0;
  bool ok = false;
  gro_run();
  ~gro_run();
};

gro_run *gro_current;

void gro_deliver(gro_run *r, skbuff *skb) {
  if (r->nout < 8) r->out[r->nout++] = skb;
  else kfree_skb(skb);
}

int gro_capture(skbuff **pskb) {
  gro_deliver(gro_current, *pskb);
  return RX_HANDLER_CONSUMED;
}

int gro_idle_poll(napi_context *napi, int) {
  napi_complete_done(napi, 0);
  return 0;
}

gro_run::gro_run() {
  dev = test_netdev_register("ofl%d", true);
  if (!dev) return;
  {
    rtnl_guard g;
    if (netdev_rx_handler_register(dev, gro_capture, nullptr)) return;
  }
  netif_napi_add(dev, &napi, gro_idle_poll, 64);
  napi_enable(&napi);
  gro_current = this;
  ok = true;
}

// Held buffers are freed undelivered with the context.
void gro_free(gro_run *r) {
  kfree_skb_list(r->napi.gro_list);
  r->napi.gro_list = nullptr;
  r->napi.gro_count = 0;
  for (unsigned i = 0; i < r->nout; i++) kfree_skb(r->out[i]);
  r->nout = 0;
}

gro_run::~gro_run() {
  if (!dev) return;
  gro_free(this);
  if (ok) {
    napi_disable(&napi);
    netif_napi_del(&napi);
    rtnl_guard g;
    netdev_rx_handler_unregister(dev);
  }
  if (gro_current == this) gro_current = nullptr;
  test_netdev_destroy(dev);
}

skbuff *ip_packet(const u8 *bytes, unsigned len) {
  skbuff *skb = alloc_skb(HEADROOM + len, gfp_kernel);
  if (!skb) return nullptr;
  skb_reserve(skb, HEADROOM);
  memcpy(skb_put(skb, len), bytes, len);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  return skb;
}

skbuff *fixture(const char *name) {
  for (auto &f : offload_fixtures)
    if (selftest_streq(f.name, name)) return ip_packet(f.bytes, f.len);
  return nullptr;
}

// An IPv4 packet as the run's device receives it: behind an Ethernet
// header to the device's address, classified.
void gro_frame(gro_run *r, skbuff *skb) {
  u8 *eth = skb_push(skb, ETH_HLEN);
  memcpy(eth, r->dev->dev_addr, ETH_ALEN);
  memset(eth + ETH_ALEN, 0x02, ETH_ALEN);
  eth[12] = 0x08;
  eth[13] = 0x00;
  skb->protocol = eth_type_trans(skb, r->dev);
}

void gro_receive(gro_run *r, skbuff *skb) {
  int res = napi_gro_receive(&r->napi, skb);
  if (res == GRO_MERGED || res == GRO_MERGED_FREE) r->merged++;
}

void gro_feed(gro_run *r, skbuff *skb) {
  gro_frame(r, skb);
  bh_guard g;
  gro_receive(r, skb);
}

unsigned held_count(const gro_run *r) {
  unsigned n = 0;
  for (skbuff *p = r->napi.gro_list; p; p = p->next) n++;
  return n;
}

// The IPv4 callback alone, for states the core never hands it (nesting
// already under way): whether it refuses to merge.
bool ipv4_callback_flushes(skbuff *skb, unsigned recursion, bool encap_mark) {
  memset(skb->control_block, 0, sizeof(skb->control_block));
  GRO_CB(skb)->recursion_counter = recursion & 15;
  GRO_CB(skb)->encap_mark = encap_mark;
  skbuff *held = nullptr;
  skbuff **pp = ipv4_gro_receive(&held, skb);
  return !pp && GRO_CB(skb)->flush && !GRO_CB(skb)->same_flow;
}

}  // namespace

SELFTEST(ip_offload, gro_merges_in_order_until_psh) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  gro_run r;
  ASSERT_TRUE(r.ok);
  gro_feed(&r, fixture("gro_a1"));
  gro_feed(&r, fixture("gro_a2"));
  EXPECT_EQ(r.nout, 0u);
  EXPECT_EQ(held_count(&r), 1u);
  gro_feed(&r, fixture("gro_a3_psh"));
  // PSH delivers the packet the three became.
  EXPECT_EQ(r.merged, 2u);
  EXPECT_EQ(held_count(&r), 0u);
  ASSERT_TRUE(r.nout == 1);
  skbuff *p = r.out[0];
  const iphdr *iph = ip_hdr(p);
  EXPECT_EQ(p->len, 20u + 32 + 250);
  EXPECT_EQ(be16_to_cpu(iph->tot_len), 20u + 32 + 250);
  EXPECT_EQ(ip_fast_csum(iph, 5), 0);
  EXPECT_EQ(skb_shinfo(p)->gso_segs, 3);
  EXPECT_TRUE(skb_shinfo(p)->gso_type & SKB_GSO_TCPV4);
  EXPECT_EQ(p->ip_summed, CHECKSUM_PARTIAL);
  EXPECT_TRUE(tcp_hdr(p)->flags & TCPHDR_PSH);
  // The pseudo-header sum stands in the field: completing it in software
  // gives a checksum that verifies over the merged bytes.
  tcp_hdr(p)->check = cpu_to_be16(csum_fold(skb_checksum(p, 20, (int)p->len - 20, 0)));
  EXPECT_TRUE(transport_sum_ok(p, ip_hdr(p), 20, 6));
  bool payload_ok = true;
  for (unsigned k = 0; k < 250; k++) {
    u8 b;
    if (skb_copy_bits(p, (int)(52 + k), &b, 1) || b != pat(k % 100)) payload_ok = false;
  }
  EXPECT_TRUE(payload_ok);
  gro_free(&r);
}

SELFTEST(ip_offload, gro_refuses_to_merge) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  // After a held in-order segment: whether the held one is delivered now,
  // and whether the newcomer is delivered as it is (else it is held).
  struct {
    const char *name;
    bool held_delivered, new_delivered;
  } cases[] = {
      {"gro_ts", true, false},      // option words differ
      {"gro_ttl", true, false},     // the IP layer flushes the held one
      {"gro_ipopt", false, true},   // a header with options is never merged
      {"gro_frag", true, true},     // a fragment
      {"gro_badsum", false, true},  // the transport checksum fails
      {"gro_lenlie", true, true},   // the total length is not the packet's
      {"gro_doff", false, true},    // the header is longer than the packet
  };
  for (auto &c : cases) {
    gro_run r;
    ASSERT_TRUE(r.ok);
    skbuff *first = fixture("gro_a1");
    skbuff *s = fixture(c.name);
    ASSERT_TRUE(first && s);
    gro_feed(&r, first);
    gro_feed(&r, s);
    bool held_out = false, new_out = false;
    for (unsigned i = 0; i < r.nout; i++) {
      if (r.out[i] == first) held_out = true;
      if (r.out[i] == s) new_out = true;
    }
    if (r.merged || held_out != c.held_delivered || new_out != c.new_delivered)
      selftest_fail_str(__st, __FILE__, __LINE__, "merge decision", c.name, "");
    EXPECT_EQ(GRO_CB(first)->count, 1);
    gro_free(&r);
  }
}

SELFTEST(ip_offload, gro_nesting_limits) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  // 14 levels already passed: the 15th stops merging.
  skbuff *s = fixture("gro_a2");
  ASSERT_TRUE(s);
  EXPECT_TRUE(ipv4_callback_flushes(s, 14, false));
  kfree_skb(s);

  // IP-in-IP nested 15 deep around an in-order segment: never merged.
  const offload_fixture *a1 = &offload_fixtures[0];
  constexpr unsigned DEPTH = 15;
  u8 *buf = (u8 *)kmalloc(DEPTH * 20 + a1->len, GFP_KERNEL);
  ASSERT_TRUE(buf);
  memcpy(buf + DEPTH * 20, a1->bytes, a1->len);
  for (unsigned d = DEPTH; d-- > 0;) {
    iphdr *h = (iphdr *)(buf + d * 20);
    memcpy(h, a1->bytes, 20);
    h->protocol = 4;
    h->tot_len = cpu_to_be16((u16)(DEPTH * 20 + a1->len - d * 20));
    h->check = be16{0};
    h->check = cpu_to_be16(ip_fast_csum(h, 5));
  }
  gro_run t;
  ASSERT_TRUE(t.ok);
  skbuff *n1 = ip_packet(buf, DEPTH * 20 + a1->len);
  skbuff *n2 = ip_packet(buf, DEPTH * 20 + a1->len);
  kfree(buf);
  ASSERT_TRUE(n1 && n2);
  gro_feed(&t, n1);
  gro_feed(&t, n2);
  EXPECT_EQ(t.merged, 0u);
  EXPECT_EQ(held_count(&t), 0u);
  EXPECT_EQ(t.nout, 2u);
  gro_free(&t);
}

namespace {

unsigned tunnel_calls;
u8 tunnel_proto_seen;

skbuff **test_tunnel_gro_receive(skbuff **, skbuff *skb, udp_offload *) {
  tunnel_calls++;
  tunnel_proto_seen = (u8)GRO_CB(skb)->proto;
  GRO_CB(skb)->flush = 1;
  return nullptr;
}

udp_offload test_tunnel = {
    .port = cpu_to_be16(4789), .ipproto = 47, .callbacks = {.gro_receive = test_tunnel_gro_receive, .gro_complete = nullptr}};

}  // namespace

SELFTEST(ip_offload, udp_tunnel_offloads_by_port) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  ASSERT_TRUE(udp_add_offload(&test_tunnel) == 0);
  struct {
    const char *name;
    unsigned recursion;
    bool marked;
    unsigned calls;
  } cases[] = {
      {"gro_udp_tunnel", 0, false, 1},  // its port: the callback, with its inner protocol
      {"gro_udp_other", 0, false, 0},   // no offload for the port
      {"gro_udp_tunnel", 0, true, 0},   // one UDP level only
      {"gro_udp_tunnel", 13, false, 0}, // the 15th level stops
  };
  for (auto &c : cases) {
    tunnel_calls = 0;
    tunnel_proto_seen = 0;
    skbuff *s = fixture(c.name);
    ASSERT_TRUE(s);
    if (c.recursion || c.marked) {
      // Nesting under way: only the callbacks see such a state.
      EXPECT_TRUE(ipv4_callback_flushes(s, c.recursion, c.marked));
      kfree_skb(s);
    } else {
      gro_run r;
      ASSERT_TRUE(r.ok);
      gro_feed(&r, s);
      EXPECT_TRUE(r.nout == 1 && r.out[0] == s);
    }
    if (tunnel_calls != c.calls) selftest_fail(__st, __FILE__, __LINE__, c.name, tunnel_calls, c.calls);
    if (c.calls) EXPECT_EQ(tunnel_proto_seen, 47);
  }
  udp_del_offload(&test_tunnel);
  synchronize_rcu();
  tunnel_calls = 0;
  {
    gro_run r;
    ASSERT_TRUE(r.ok);
    gro_feed(&r, fixture("gro_udp_tunnel"));
    EXPECT_EQ(tunnel_calls, 0u);
  }
  // Removing it again finds nothing and says so.
  u64 seq = log_seq_now();
  udp_del_offload(&test_tunnel);
  EXPECT_EQ(logged_since(seq, "udp_del_offload: didn't find offload for port 4789"), 1);
}

SELFTEST(ip_offload, counter_tables) {
  const netns_mib &m = init_net.ipv4.mib;
  ASSERT_TRUE(m.tcp_statistics && m.ip_statistics && m.net_statistics && m.udp_statistics &&
              m.udplite_statistics && m.icmp_statistics && m.icmpmsg_statistics);
  EXPECT_EQ((uintptr_t)m.ip_statistics % 8, 0u);
  bool zero = true, fold_ok = true;
  for (unsigned i = 0; i < TCP_MIB_MAX; i++) {
    zero &= snmp_fold_field(m.tcp_statistics, (int)i) == 0;
    fold_ok &= snmp_fold_field(m.tcp_statistics, (int)i) == snmp_get_cpu_field(m.tcp_statistics, 0, (int)i);
  }
  for (unsigned i = 0; i < IPSTATS_MIB_MAX; i++) zero &= snmp_fold_field64(m.ip_statistics, (int)i, 0) == 0;
  for (unsigned i = 0; i < LINUX_MIB_MAX; i++) zero &= snmp_fold_field(m.net_statistics, (int)i) == 0;
  for (unsigned i = 0; i < ICMPMSG_MIB_MAX; i++) zero &= m.icmpmsg_statistics->mibs[i] == 0;
  EXPECT_TRUE(zero);
  EXPECT_TRUE(fold_ok);
  // A value one processor holds is what the fold returns.
  m.udp_statistics->mibs[3] = 7;
  m.ip_statistics->mibs[5] = 0x100000002ull;
  EXPECT_EQ(snmp_fold_field(m.udp_statistics, 3), 7u);
  EXPECT_EQ(snmp_fold_field64(m.ip_statistics, 5, 0), 0x100000002ull);
  m.udp_statistics->mibs[3] = 0;
  m.ip_statistics->mibs[5] = 0;

  // Another namespace's tables come and go whole.
  auto *net = (net_namespace *)kzalloc(sizeof(net_namespace), GFP_KERNEL);
  ASSERT_TRUE(net);
  EXPECT_EQ(ipv4_mib_tables_init(net), 0);
  EXPECT_TRUE(net->ipv4.mib.icmpmsg_statistics != nullptr);
  ipv4_mib_tables_exit(net);
  EXPECT_TRUE(net->ipv4.mib.tcp_statistics == nullptr);
  kfree(net);
}

// ---------------------------------------------------------------------------
// Costs in emulated instructions (Count ticks once per two).

#include <mips/mipsregs.h>
#include <veska/irqflags.h>
#include "bench_window.h"

namespace {

constexpr unsigned BENCH_MSS = 1448, BENCH_SEGS = 45;  // 65160 bytes

// One TCP/IPv4 segment of `plen` pattern bytes at sequence `seq`, with a
// valid checksum, starting at its IPv4 header.
skbuff *bench_segment(u32 seq, unsigned plen, u16 id) {
  u8 hdr[40];
  memcpy(hdr, ofx_tcp_segs[0], 40);
  iphdr *iph = (iphdr *)hdr;
  tcphdr *th = (tcphdr *)(hdr + 20);
  iph->tot_len = cpu_to_be16((u16)(40 + plen));
  iph->id = cpu_to_be16(id);
  iph->check = be16{0};
  iph->check = cpu_to_be16(ip_fast_csum(iph, 5));
  th->seq = cpu_to_be32(seq);
  th->check = be16{0};
  skbuff *skb = alloc_skb(HEADROOM + 40 + plen, gfp_kernel);
  if (!skb) return nullptr;
  skb_reserve(skb, HEADROOM);
  memcpy(skb_put(skb, 40), hdr, 40);
  u8 *p = skb_put(skb, plen);
  for (unsigned i = 0; i < plen; i++) p[i] = pat(i);
  u32 sum = csum_partial(skb->data + 20, 20 + plen, 0);
  ((tcphdr *)(skb->data + 20))->check =
      cpu_to_be16(csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, 20 + plen, 6, sum));
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  return skb;
}

}  // namespace

SELFTEST(ip_offload_bench, tcp_gso_segment) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  constexpr unsigned ROUNDS = 4;
  constexpr unsigned PLEN = BENCH_MSS * BENCH_SEGS;
  u32 ticks = 0;
  unsigned segments = 0;
  for (unsigned r = 0; r < ROUNDS; r++) {
    skbuff *skb = super_packet(ofx_tcp_super, sizeof(ofx_tcp_super), PLEN, 0, 20);
    ASSERT_TRUE(skb);
    iphdr *iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16((u16)(40 + PLEN));
    tcp_hdr(skb)->check = cpu_to_be16((u16)~csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, 20 + PLEN, 6, 0));
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = BENCH_MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skbuff *segs;
    {
      irq_save_guard g;
      selftest_bench_begin();
      u32 start = read_c0_count();
      segs = __skb_gso_segment(skb, 0, true);
      ticks += read_c0_count() - start;
      selftest_bench_end();
    }
    ASSERT_TRUE(!IS_ERR_OR_NULL(segs));
    segments += list_len(segs);
    EXPECT_TRUE(transport_sum_ok(segs, (const iphdr *)(segs->data + ETH_HLEN), ETH_HLEN + 20, 6));
    kfree_skb_list(segs);
    kfree_skb(skb);
  }
  EXPECT_EQ(segments, ROUNDS * BENCH_SEGS);
  u32 per = ticks * 2 / segments;
  printk("tcp_gso_segment %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}

SELFTEST(ip_offload_bench, tcp_gro_merge) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv4 offloads are not registered");
  constexpr unsigned ROUNDS = 4;
  u32 ticks = 0;
  unsigned merged = 0;
  for (unsigned r = 0; r < ROUNDS; r++) {
    skbuff *segs[BENCH_SEGS];
    for (unsigned i = 0; i < BENCH_SEGS; i++) {
      segs[i] = bench_segment(1000 + i * BENCH_MSS, BENCH_MSS, (u16)(1 + i));
      ASSERT_TRUE(segs[i]);
    }
    gro_run run;
    ASSERT_TRUE(run.ok);
    for (unsigned i = 0; i < BENCH_SEGS; i++) gro_frame(&run, segs[i]);
    {
      bh_guard b;
      irq_save_guard g;
      selftest_bench_begin();
      u32 start = read_c0_count();
      for (unsigned i = 0; i < BENCH_SEGS; i++) gro_receive(&run, segs[i]);
      ticks += read_c0_count() - start;
      selftest_bench_end();
    }
    merged += run.merged;
    EXPECT_EQ(held_count(&run), 1u);
    EXPECT_EQ(run.nout, 0u);
    gro_free(&run);
  }
  EXPECT_EQ(merged, ROUNDS * (BENCH_SEGS - 1));
  u32 per = ticks * 2 / (ROUNDS * BENCH_SEGS);
  printk("tcp_gro_merge %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}
