// IPv6 in the offload engines: TCP over IPv6 coalesced through the core's
// receive entry (behind hop-by-hop options, not behind a fragment header,
// traffic-class and flow-label changes, a lying payload length), the
// nesting limit and a missing completion, software segmentation of a TCP
// super-packet, refused kinds, and the fragment-header helpers.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/gro.h>
#include <veska/ip_offload.h>
#include <veska/ipv6.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/tcp.h>

#include <veska/irqflags.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "netdev_test_dev.h"

namespace {

constexpr unsigned HEADROOM = 64;
constexpr u8 SRC[16] = {0x20, 1, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr u8 DST[16] = {0x20, 1, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

u8 pat(unsigned i) { return (u8)(i * 7 + 3); }

struct seg_spec {
  u32 seq;
  unsigned plen;
  u8 flags = 0x10;  // ACK
  u8 tclass = 0;
  u32 label = 0;
  const u8 *ext = nullptr;  // extension headers before TCP, first next-header byte in `ext_first`
  unsigned ext_len = 0;
  u8 ext_first = NEXTHDR_TCP;
  int len_delta = 0;  // added to the payload-length field
};

// An IPv6 TCP segment with a right checksum, at the network header.
skbuff *tcp6_packet(const seg_spec &s) {
  unsigned tlen = 20 + s.plen;
  unsigned len = 40 + s.ext_len + tlen;
  skbuff *skb = alloc_skb(HEADROOM + len, gfp_kernel);
  if (!skb) return nullptr;
  skb_reserve(skb, HEADROOM);
  u8 *d = skb_put(skb, len);
  ipv6hdr *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(6u << 28 | (u32)s.tclass << 20 | s.label);
  h->payload_len = cpu_to_be16((u16)(s.ext_len + tlen + s.len_delta));
  h->nexthdr = s.ext ? s.ext_first : NEXTHDR_TCP;
  h->hop_limit = 64;
  memcpy(&h->saddr, SRC, 16);
  memcpy(&h->daddr, DST, 16);
  if (s.ext) memcpy(d + 40, s.ext, s.ext_len);
  u8 *t = d + 40 + s.ext_len;
  memset(t, 0, 20);
  t[0] = 0x9c;
  t[1] = 0x40;
  t[3] = 0x50;
  t[4] = (u8)(s.seq >> 24);
  t[5] = (u8)(s.seq >> 16);
  t[6] = (u8)(s.seq >> 8);
  t[7] = (u8)s.seq;
  t[11] = 1;
  t[12] = 0x50;
  t[13] = s.flags;
  t[14] = 0x20;
  for (unsigned i = 0; i < s.plen; i++) t[20 + i] = pat(s.seq + i);
  u16 c = csum_ipv6_magic(SRC, DST, tlen, NEXTHDR_TCP, csum_partial(t, tlen, 0));
  t[16] = (u8)(c >> 8);
  t[17] = (u8)c;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  return skb;
}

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

int gro_capture(skbuff **pskb) {
  gro_run *r = gro_current;
  if (r->nout < 8) r->out[r->nout++] = *pskb;
  else kfree_skb(*pskb);
  return RX_HANDLER_CONSUMED;
}
int gro_idle_poll(napi_context *napi, int) {
  napi_complete_done(napi, 0);
  return 0;
}
gro_run::gro_run() {
  dev = test_netdev_register("ofl6%d", true);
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
gro_run::~gro_run() {
  if (!dev) return;
  kfree_skb_list(napi.gro_list);
  napi.gro_list = nullptr;
  napi.gro_count = 0;
  for (unsigned i = 0; i < nout; i++) kfree_skb(out[i]);
  if (ok) {
    napi_disable(&napi);
    netif_napi_del(&napi);
    rtnl_guard g;
    netdev_rx_handler_unregister(dev);
  }
  if (gro_current == this) gro_current = nullptr;
  test_netdev_destroy(dev);
}

void gro_frame(gro_run *r, skbuff *skb) {
  u8 *eth = skb_push(skb, ETH_HLEN);
  memcpy(eth, r->dev->dev_addr, ETH_ALEN);
  memset(eth + ETH_ALEN, 0x02, ETH_ALEN);
  eth[12] = 0x86;
  eth[13] = 0xdd;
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

bool offloads_started() { return inet6_offload_get(NEXTHDR_TCP) != nullptr; }

constexpr u8 HBH[8] = {NEXTHDR_TCP, 0, 1, 4, 0, 0, 0, 0};
constexpr u8 FRAG_ATOMIC[8] = {NEXTHDR_TCP, 0, 0, 0, 0, 0, 0, 9};

}  // namespace

SELFTEST(ipv6_offload, tcp_coalesces_behind_hop_by_hop_not_fragment) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv6 offloads are not registered");
  struct {
    const char *what;
    const u8 *ext;
    u8 first;
    bool merges;
  } cases[] = {
      {"plain", nullptr, NEXTHDR_TCP, true},
      {"hop-by-hop", HBH, NEXTHDR_HOP, true},
      {"fragment header", FRAG_ATOMIC, NEXTHDR_FRAGMENT, false},
  };
  for (auto &c : cases) {
    gro_run r;
    ASSERT_TRUE(r.ok);
    unsigned ext_len = c.ext ? 8 : 0;
    gro_feed(&r, tcp6_packet({.seq = 1000, .plen = 100, .ext = c.ext, .ext_len = ext_len, .ext_first = c.first}));
    gro_feed(&r, tcp6_packet({.seq = 1100, .plen = 100, .ext = c.ext, .ext_len = ext_len, .ext_first = c.first}));
    gro_feed(&r, tcp6_packet({.seq = 1200, .plen = 50, .flags = 0x18, .ext = c.ext, .ext_len = ext_len,
                              .ext_first = c.first}));
    if (c.merges) {
      EXPECT_EQ(r.merged, 2u);
      ASSERT_TRUE(r.nout == 1);
      skbuff *p = r.out[0];
      EXPECT_EQ(p->len, 40 + ext_len + 20 + 250);
      EXPECT_EQ(be16_to_cpu(ipv6_hdr(p)->payload_len), ext_len + 20 + 250);
      EXPECT_EQ(skb_shinfo(p)->gso_segs, 3);
      EXPECT_TRUE(skb_shinfo(p)->gso_type & SKB_GSO_TCPV6);
      EXPECT_EQ(p->ip_summed, CHECKSUM_PARTIAL);
    } else {
      EXPECT_EQ(r.merged, 0u);
      EXPECT_EQ(r.nout + held_count(&r), 3u);
    }
    if (r.merged != (c.merges ? 2u : 0u)) printk(KERN_INFO "ipv6_offload: case \"%s\" went wrong\n", c.what);
  }
}

SELFTEST(ipv6_offload, flow_and_header_changes) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv6 offloads are not registered");
  {
    // A traffic-class change flushes the held packet.
    gro_run r;
    ASSERT_TRUE(r.ok);
    gro_feed(&r, tcp6_packet({.seq = 1000, .plen = 100}));
    skbuff *first = r.napi.gro_list;
    gro_feed(&r, tcp6_packet({.seq = 1100, .plen = 100, .tclass = 0x20}));
    EXPECT_EQ(r.merged, 0u);
    EXPECT_TRUE(r.nout >= 1 && r.out[0] == first);
  }
  {
    // Another flow label is another flow: both are held.
    gro_run r;
    ASSERT_TRUE(r.ok);
    gro_feed(&r, tcp6_packet({.seq = 1000, .plen = 100}));
    gro_feed(&r, tcp6_packet({.seq = 1100, .plen = 100, .label = 0x12345}));
    EXPECT_EQ(r.merged, 0u);
    EXPECT_EQ(r.nout, 0u);
    EXPECT_EQ(held_count(&r), 2u);
  }
  {
    // A payload length that is not the packet's never merges and flushes
    // the held packet of its flow.
    gro_run r;
    ASSERT_TRUE(r.ok);
    gro_feed(&r, tcp6_packet({.seq = 1000, .plen = 100}));
    gro_feed(&r, tcp6_packet({.seq = 1100, .plen = 100, .len_delta = -4}));
    EXPECT_EQ(r.merged, 0u);
    EXPECT_EQ(r.nout, 2u);
    EXPECT_EQ(held_count(&r), 0u);
  }
}

SELFTEST(ipv6_offload, nesting_and_missing_completion) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv6 offloads are not registered");
  skbuff *skb = tcp6_packet({.seq = 1, .plen = 10});
  ASSERT_TRUE(skb != nullptr);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  GRO_CB(skb)->recursion_counter = 14;
  skbuff *held = nullptr;
  // The fifteenth nested callback stops with flush.
  EXPECT_TRUE(ipv6_coalesce_receive(&held, skb) == nullptr);
  EXPECT_NE(GRO_CB(skb)->flush, 0);
  // IPv6 in IPv4 inside IPv6 in IPv4 is not coalesced.
  memset(skb->control_block, 0, sizeof(skb->control_block));
  GRO_CB(skb)->encap_mark = 1;
  const net_offload *sit = inet_offload_get(NEXTHDR_IPV6);
  ASSERT_TRUE(sit != nullptr);
  EXPECT_TRUE(sit->gro_receive(&held, skb) == nullptr);
  EXPECT_EQ(GRO_CB(skb)->flush, 1);
  // A next header without a completion callback: -ENOSYS.
  ipv6_hdr(skb)->nexthdr = 253;
  EXPECT_EQ(ipv6_coalesce_complete(skb, 0), -ENOSYS);
  kfree_skb(skb);
}

SELFTEST(ipv6_offload, tcp_super_packet_segments) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv6 offloads are not registered");
  constexpr unsigned MSS = 1448, LEN = 4444;
  skbuff *skb = alloc_skb(HEADROOM + ETH_HLEN + 60 + LEN, gfp_kernel);
  ASSERT_TRUE(skb != nullptr);
  skb_reserve(skb, HEADROOM);
  memset(skb_put(skb, ETH_HLEN), 0, ETH_HLEN);
  skbuff *tmpl = tcp6_packet({.seq = 1000, .plen = LEN});
  ASSERT_TRUE(tmpl != nullptr);
  memcpy(skb_put(skb, tmpl->len), tmpl->data, tmpl->len);
  kfree_skb(tmpl);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, ETH_HLEN + 40);
  skb->mac_len = ETH_HLEN;
  // As TCP output leaves it: the pseudo-header sum in the field.
  u8 *th = skb_transport_header(skb);
  u16 ps = (u16)~csum_ipv6_magic(SRC, DST, 20 + LEN, NEXTHDR_TCP, 0);
  th[16] = (u8)(ps >> 8);
  th[17] = (u8)ps;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(th - skb->head);
  skb->csum_offset = 16;
  skb_shinfo(skb)->gso_size = MSS;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
  skbuff *segs = __skb_gso_segment(skb, 0, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(segs));
  unsigned n = 0, off = 0;
  for (skbuff *s = segs; s; s = s->next, n++) {
    unsigned plen = s->next ? MSS : LEN - off;
    EXPECT_EQ(s->len, ETH_HLEN + 40 + 20 + plen);
    u8 h[60];
    ASSERT_TRUE(skb_copy_bits(s, ETH_HLEN, h, 60) == 0);
    EXPECT_EQ((unsigned)(h[4] << 8 | h[5]), 20 + plen);
    u32 seq = (u32)h[44] << 24 | (u32)h[45] << 16 | (u32)h[46] << 8 | h[47];
    EXPECT_EQ(seq, 1000 + off);
    // The transport checksum verifies over the segment.
    unsigned tlen = 20 + plen;
    u32 sum = skb_checksum(s, ETH_HLEN + 40, (int)tlen, 0);
    EXPECT_EQ(csum_fold(csum_ipv6_nofold(SRC, DST, tlen, NEXTHDR_TCP, sum)), 0);
    off += plen;
  }
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(off, LEN);
  kfree_skb_list(segs);

  // FCoE is refused; a protocol without a segmentation callback too.
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6 | SKB_GSO_FCOE;
  skb_set_network_header(skb, ETH_HLEN);
  __skb_pull(skb, ETH_HLEN);
  SKB_GSO_CB(skb)->encap_level = 0;
  skbuff *r = ipv6_segment_offload(skb, 0);
  EXPECT_TRUE(IS_ERR(r) && PTR_ERR(r) == -EINVAL);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
  skb_set_network_header(skb, 0);
  ipv6_hdr(skb)->nexthdr = 253;
  SKB_GSO_CB(skb)->encap_level = 0;
  r = ipv6_segment_offload(skb, 0);
  EXPECT_TRUE(IS_ERR(r) && PTR_ERR(r) == -EPROTONOSUPPORT);
  kfree_skb(skb);
}

SELFTEST(ipv6_offload, fragment_header_helpers) {
  // Behind hop-by-hop, a routing header and destination options after it:
  // the fragment header goes after the routing header.
  constexpr u8 chain[] = {NEXTHDR_ROUTING, 0, 1, 4, 0, 0, 0, 0, NEXTHDR_DEST, 0, 0, 0, 0, 0, 0, 0,
                          NEXTHDR_UDP, 0, 1, 4, 0, 0, 0, 0};
  skbuff *skb = alloc_skb(256, gfp_kernel);
  ASSERT_TRUE(skb != nullptr);
  skb_reserve(skb, 32);
  u8 *d = skb_put(skb, 40 + sizeof(chain) + 8);
  memset(d, 0, 40 + sizeof(chain) + 8);
  d[0] = 0x60;
  d[6] = NEXTHDR_HOP;
  memcpy(d + 40, chain, sizeof(chain));
  skb_reset_network_header(skb);
  u8 *prev = nullptr;
  EXPECT_EQ(ip6_find_1stfragopt(skb, &prev), 56);
  EXPECT_TRUE(prev == d + 48);
  // Without the routing header the destination options are fragmentable
  // only after it: here they are passed.
  d[40] = NEXTHDR_DEST;
  EXPECT_EQ(ip6_find_1stfragopt(skb, &prev), 64);
  // A chain past the linear data.
  d[40 + 17] = 200;
  EXPECT_EQ(ip6_find_1stfragopt(skb, &prev), -EINVAL);
  kfree_skb(skb);

  in6_addr a, b;
  memcpy(&a, SRC, 16);
  memcpy(&b, DST, 16);
  bool nonzero = true;
  for (int i = 0; i < 64; i++)
    if (!ipv6_select_ident(nullptr, &b, &a).raw) nonzero = false;
  EXPECT_TRUE(nonzero);
}

SELFTEST(ipv6_bench, tcp6_gro_merge) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv6 offloads are not registered");
  constexpr unsigned ROUNDS = 4, MSS = 1448, SEGS = 44;  // 63712 bytes
  u32 ticks = 0;
  unsigned merged = 0;
  for (unsigned r = 0; r < ROUNDS; r++) {
    static skbuff *segs[SEGS];
    for (unsigned i = 0; i < SEGS; i++) {
      segs[i] = tcp6_packet({.seq = 1000 + i * MSS, .plen = MSS});
      ASSERT_TRUE(segs[i]);
    }
    gro_run run;
    ASSERT_TRUE(run.ok);
    for (unsigned i = 0; i < SEGS; i++) gro_frame(&run, segs[i]);
    {
      bh_guard b;
      irq_save_guard g;
      selftest_bench_begin();
      u32 start = read_c0_count();
      for (unsigned i = 0; i < SEGS; i++) gro_receive(&run, segs[i]);
      ticks += read_c0_count() - start;
      selftest_bench_end();
    }
    merged += run.merged;
    EXPECT_EQ(held_count(&run), 1u);
    EXPECT_EQ(run.nout, 0u);
  }
  EXPECT_EQ(merged, ROUNDS * (SEGS - 1));
  u32 per = ticks * 2 / (ROUNDS * SEGS);
  printk("tcp6_gro_merge %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}

SELFTEST(ipv6_offload, udp_datagram_into_fragments) {
  if (!offloads_started()) SELFTEST_SKIP("the IPv6 offloads are not registered");
  constexpr unsigned ULEN = 3000, MSS = 1232;  // the room of a 1280 path
  skbuff *skb = alloc_skb(HEADROOM + ETH_HLEN + 40 + ULEN, gfp_kernel);
  ASSERT_TRUE(skb != nullptr);
  skb_reserve(skb, HEADROOM);
  memset(skb_put(skb, ETH_HLEN), 0, ETH_HLEN);
  u8 *d = skb_put(skb, 40 + ULEN);
  ipv6hdr *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(6u << 28);
  h->payload_len = cpu_to_be16(ULEN);
  h->nexthdr = NEXTHDR_UDP;
  h->hop_limit = 64;
  memcpy(&h->saddr, SRC, 16);
  memcpy(&h->daddr, DST, 16);
  u8 *u = d + 40;
  u[0] = 0x13, u[1] = 0x88, u[2] = 0x17, u[3] = 0x70;
  u[4] = (u8)(ULEN >> 8), u[5] = (u8)ULEN;
  u[6] = u[7] = 0;
  for (unsigned i = 8; i < ULEN; i++) u[i] = pat(i);
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, ETH_HLEN + 40);
  skb->mac_len = ETH_HLEN;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
  skb->csum_offset = 6;
  skb_shinfo(skb)->gso_size = MSS;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  skbuff *segs = __skb_gso_segment(skb, 0, true);
  ASSERT_TRUE(!IS_ERR_OR_NULL(segs));
  // The pieces, put back together, are the datagram with a right checksum.
  static u8 whole[ULEN];
  unsigned n = 0, at = 0;
  u32 id = 0;
  bool ok = true;
  for (skbuff *s = segs; s; s = s->next, n++) {
    u8 hdr[48];
    ASSERT_TRUE(skb_copy_bits(s, ETH_HLEN, hdr, 48) == 0);
    unsigned piece = s->len - ETH_HLEN - 48;
    if (hdr[6] != NEXTHDR_FRAGMENT || hdr[40] != NEXTHDR_UDP) ok = false;
    if ((unsigned)(hdr[4] << 8 | hdr[5]) != 8 + piece) ok = false;
    u16 fo = (u16)(hdr[42] << 8 | hdr[43]);
    if ((fo & IP6_OFFSET) != at || !!(fo & IP6_MF) != (s->next != nullptr)) ok = false;
    u32 this_id = (u32)hdr[44] << 24 | (u32)hdr[45] << 16 | (u32)hdr[46] << 8 | hdr[47];
    if (n == 0) id = this_id;
    if (this_id != id || !this_id) ok = false;
    if (at + piece > ULEN || skb_copy_bits(s, ETH_HLEN + 48, whole + at, (int)piece)) ok = false;
    at += piece;
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(at, ULEN);
  EXPECT_EQ(csum_fold(csum_ipv6_nofold(SRC, DST, ULEN, NEXTHDR_UDP, csum_partial(whole, ULEN, 0))), 0);
  bool payload_ok = true;
  for (unsigned i = 8; i < ULEN; i++)
    if (whole[i] != pat(i)) payload_ok = false;
  EXPECT_TRUE(payload_ok);
  kfree_skb_list(segs);
  kfree_skb(skb);
}
